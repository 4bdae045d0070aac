// Escaping for the owner's page. Anything the page did not write itself (what
// a visitor sent, what the server or the store says) goes into HTML only
// through these functions, each for one place in a page. Like the other
// escapes they take bytes, not text: none assumes valid UTF-8, none fails.
//
// The Append forms add to the end of out; the others return a new string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text between tags: UTF-8 repaired (each ill-formed part one U+FFFD, as
// RepairUtf8 does); "&", "<", ">", '"' and "'" as character references; tab,
// LF and CR kept as they are (HTML reads a CR as a line end); every other
// control character (C0, DEL, C1), which HTML does not allow in text,
// replaced by U+FFFD.
void AppendHtmlText(std::string &out, std::string_view text);
std::string HtmlText(std::string_view text);

// The value of an attribute in double quotes: as HtmlText, and tab, LF and
// CR as character references too, so that the attribute holds them exactly.
void AppendHtmlAttribute(std::string &out, std::string_view text);
std::string HtmlAttribute(std::string_view text);

// One part of a URL's query (a name or a value) or one path segment: every
// byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) percent-encoded, so that
// nothing in it can end the part, start another one or name a scheme.
void AppendUrlComponent(std::string &out, std::string_view bytes);
std::string UrlComponent(std::string_view bytes);

// A URL path: as UrlComponent, with "/" kept between segments.
std::string UrlPath(std::string_view path);

// text (repaired UTF-8) cut to at most max_chars characters, the last of
// them "…" when it was cut; never cuts a character in two.
std::string Abbreviate(std::string_view text, size_t max_chars);
