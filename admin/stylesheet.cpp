// The stylesheet: plain, readable, a table that becomes cards on a phone,
// a focus ring that is always visible, light and dark.
#include "admin/stylesheet.h"

#include <cstdio>

#include "deliver/submission.h"

namespace {
// This sizes the buffer in StylesheetVersion. The width in the format string there is written out
// separately as 08, and the mask below covers the same eight digits, so a change to one of the
// three means changing all of them.
constexpr int kVersionDigits = 8;
// Eight hex digits of four bits each make 32 bits. Without the mask, a wider hash could print more
// than eight digits, and snprintf would keep only the leading ones that fit the buffer. With it,
// the low 32 bits are what the version shows, whatever the width of the hash.
constexpr unsigned long long kVersionMask = 0xFFFFFFFFull;  // as many bits as digits show
}  // namespace

// The css delimiter lets the text hold quotes and parentheses freely; only the closing sequence
// with that delimiter ends it. Colours are custom properties, and the dark block redefines the
// same names, so rules that use them need no second version, but a new colour needs a value in
// both blocks. Class names and data-label are shared with pages.cpp. The narrow-screen block comes
// last because, at equal specificity, the later rule wins. It clips the submissions' table head
// instead of using display: none, which would also take the headings away from screen readers.
const char kStylesheet[] = R"css(:root {
  color-scheme: light dark;
  --fg: #1b1f24;
  --bg: #ffffff;
  --muted: #57606a;
  --line: #d0d7de;
  --panel: #f6f8fa;
  --accent: #0b57a4;
  --on-accent: #ffffff;
  --danger: #b42318;
  --focus: #0b57a4;
  --ok: #1a7f37;
  --spam: #6e7781;
  --duplicate: #8250df;
  --truncated: #9a6700;
  --failed: #b42318;
}
@media (prefers-color-scheme: dark) {
  :root {
    --fg: #e6edf3;
    --bg: #0d1117;
    --muted: #9da7b3;
    --line: #30363d;
    --panel: #161b22;
    --accent: #58a6ff;
    --on-accent: #0d1117;
    --danger: #ff7b72;
    --focus: #f0b72f;
    --ok: #3fb950;
    --spam: #9da7b3;
    --duplicate: #bc8cff;
    --truncated: #d29922;
    --failed: #ff7b72;
  }
}
*, *::before, *::after { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; text-size-adjust: 100%; }
body {
  margin: 0;
  font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif;
  color: var(--fg);
  background: var(--bg);
}
a { color: var(--accent); text-underline-offset: 0.15em; }
:focus-visible { outline: 3px solid var(--focus); outline-offset: 2px; border-radius: 2px; }
.site {
  display: flex; flex-wrap: wrap; justify-content: space-between; align-items: baseline;
  gap: 0.25rem 1rem; padding: 0.75rem 1rem; border-bottom: 1px solid var(--line);
  background: var(--panel);
}
.site .home { font-weight: 700; font-size: 1.1rem; color: var(--fg); text-decoration: none; }
.site .user { color: var(--muted); overflow-wrap: anywhere; }
main { max-width: 76rem; margin: 0 auto; padding: 1rem; }
h1 { font-size: 1.5rem; line-height: 1.25; margin: 0.5rem 0 1rem; }
h2 { font-size: 1.15rem; margin: 2rem 0 0.75rem; }
p { margin: 0.75rem 0; }
.back { margin: 0 0 0.5rem; }
.muted, .hint { color: var(--muted); }
.hint { font-size: 0.9rem; }

.filters {
  display: grid; grid-template-columns: repeat(auto-fit, minmax(11rem, 1fr));
  gap: 0.75rem 1rem; align-items: end;
  padding: 1rem; margin: 0 0 1rem;
  background: var(--panel); border: 1px solid var(--line); border-radius: 6px;
}
.filters .buttons { display: flex; flex-wrap: wrap; gap: 0.5rem 1rem; align-items: center; }
label { display: block; font-weight: 600; font-size: 0.9rem; margin-bottom: 0.25rem; }
input, select, button { font: inherit; }
input, select {
  width: 100%; min-height: 2.5rem; padding: 0.35rem 0.5rem;
  color: var(--fg); background: var(--bg);
  border: 1px solid var(--muted); border-radius: 4px;
}
button, .button {
  display: inline-block; min-height: 2.5rem; padding: 0.4rem 1rem;
  font-weight: 600; line-height: 1.5; text-decoration: none; cursor: pointer;
  color: var(--on-accent); background: var(--accent);
  border: 1px solid var(--accent); border-radius: 4px;
}
button.secondary, .button.secondary { color: var(--accent); background: transparent; }
button.danger, .button.danger { color: var(--on-accent); background: var(--danger); border-color: var(--danger); }

.summary { display: flex; flex-wrap: wrap; justify-content: space-between; gap: 0.5rem 1rem; align-items: baseline; }
.downloads { display: flex; flex-wrap: wrap; gap: 0.5rem 1rem; }
.notice { padding: 0.6rem 1rem; margin: 0 0 1rem; background: var(--panel); border-left: 4px solid var(--accent); }
.notice.error { border-left-color: var(--danger); }

table { width: 100%; border-collapse: collapse; }
th, td { padding: 0.5rem 0.6rem; text-align: left; vertical-align: top; border-bottom: 1px solid var(--line); }
thead th { font-size: 0.85rem; color: var(--muted); border-bottom: 2px solid var(--line); white-space: nowrap; }
.submissions tbody tr:nth-child(even) { background: var(--panel); }
.submissions .id, .submissions .received { white-space: nowrap; }
.submissions .fields { overflow-wrap: anywhere; }
.field { display: inline; margin-right: 0.6rem; }
.field .name { color: var(--muted); font-weight: 600; }
.status {
  display: inline-block; padding: 0 0.55rem; font-size: 0.85rem; font-weight: 600;
  border: 1px solid currentColor; border-radius: 999px; white-space: nowrap;
}
.status-ok { color: var(--ok); }
.status-spam { color: var(--spam); }
.status-duplicate { color: var(--duplicate); }
.status-truncated { color: var(--truncated); }
.status-failed { color: var(--failed); }
.mail-note { display: block; font-size: 0.8rem; color: var(--failed); }
.pages { display: flex; flex-wrap: wrap; justify-content: space-between; align-items: center; gap: 0.5rem 1rem; margin: 1rem 0; }

.facts { display: grid; grid-template-columns: max-content 1fr; gap: 0.3rem 1.25rem; margin: 0; }
.facts dt { font-weight: 600; }
.facts dd { margin: 0; overflow-wrap: anywhere; }
.values tbody th { width: 30%; overflow-wrap: anywhere; }
.value, .values td { white-space: pre-wrap; overflow-wrap: anywhere; }
pre {
  margin: 0; padding: 0.75rem; overflow-x: auto;
  white-space: pre-wrap; overflow-wrap: anywhere;
  font: 0.9rem/1.45 ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace;
  background: var(--panel); border: 1px solid var(--line); border-radius: 4px;
}
.actions { display: flex; flex-wrap: wrap; gap: 0.75rem 1rem; align-items: center; }
.actions form { margin: 0; }

@media (max-width: 40rem) {
  main { padding: 0.75rem; }
  .submissions thead { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); white-space: nowrap; }
  .submissions, .submissions tbody, .submissions tr, .submissions td { display: block; width: 100%; }
  .submissions tr { margin: 0 0 0.75rem; padding: 0.4rem 0.75rem; border: 1px solid var(--line); border-radius: 6px; }
  .submissions tbody tr:nth-child(even) { background: transparent; }
  .submissions td { position: relative; padding: 0.2rem 0 0.2rem 6rem; border: 0; min-height: 1.9rem; }
  .submissions td::before {
    content: attr(data-label); position: absolute; left: 0; top: 0.2rem; width: 5.5rem;
    color: var(--muted); font-weight: 600;
  }
  .submissions .field { display: block; margin: 0; }
  .values th, .values td, .values tbody th { display: block; width: 100%; border: 0; padding: 0.1rem 0; }
  .values tr { display: block; padding: 0.4rem 0; border-bottom: 1px solid var(--line); }
  .values thead { display: none; }
  .facts { grid-template-columns: 1fr; gap: 0; }
  .facts dd { margin-bottom: 0.5rem; }
}
)css";

// The hash is taken from the text on each call, so no version number has to be raised by hand when
// a rule changes. Every character counts, including blanks and line breaks. Layout puts the result
// in the query of the stylesheet's link, which makes an edited stylesheet a new URL for the
// browser.
std::string StylesheetVersion() {
  // Eight digits and the terminating null, nine bytes in all, which is exactly what snprintf
  // writes below.
  char text[kVersionDigits + 1];
  // The cast gives the argument the type that the ll length modifier requires, whatever integer
  // type the hash has. Zero padding keeps the length fixed: a masked value of 0x1a2b becomes
  // "00001a2b", not "1a2b".
  std::snprintf(text, sizeof text, "%08llx",
                static_cast<unsigned long long>(Fnv1a(kStylesheet)) & kVersionMask);
  // The return type is std::string, so the characters are copied out before the local array goes
  // away.
  return text;
}
