// The token that every form of the owner's page carries, so that a POST is
// known to come from a page this program wrote for the same user (another
// site's page can make the owner's browser post, with the owner's basic
// authentication, but cannot read the token). There is no session to hang
// it on: the token is an HMAC-SHA256, under a key of the site's own, of the
// user's name and the current window of kTokenWindowSeconds, and the one of
// the window before is taken too. Nothing is stored per user or per request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr int64_t kTokenWindowSeconds = 12 * 60 * 60;
constexpr size_t kKeyBytes = 32;

// The key in the file at path: 64 hexadecimal digits and a newline. Where
// there is no such file, makes one first, with random bytes from the
// kernel, mode 0600, written and synced before it is linked into place, so
// that concurrent first requests agree on one key. Throws std::runtime_error
// when the key cannot be read or made, when the file is not a regular file
// of that form, or when other users may read it.
std::string LoadOrCreateKey(const std::string &path);

// The token of user for the window that `now` (seconds since the epoch)
// falls in: 64 lowercase hexadecimal digits.
std::string FormToken(std::string_view key, std::string_view user, int64_t now);

// Whether token is user's token for now's window or the window before,
// compared in constant time.
bool TokenValid(std::string_view key, std::string_view user, std::string_view token, int64_t now);
