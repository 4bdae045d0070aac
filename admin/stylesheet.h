// The owner's page's one stylesheet, served by the program itself at
// <script>/style.css, so that the Content-Security-Policy can allow styles
// from the page's own origin only and no inline style at all.
#pragma once

#include <string>

extern const char kStylesheet[];

// A short hash of the stylesheet, for its URL: a copy that a browser keeps
// is never used with a page that expects another.
std::string StylesheetVersion();
