// Form tokens: the key file and the HMAC over user and window.
#include "admin/token.h"

#include <fcntl.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned kHexBits = 4;
constexpr unsigned kHexMask = 0xF;
constexpr size_t kKeyFileSize = 2 * kKeyBytes + 1;  // hex digits and a newline
constexpr mode_t kKeyMode = 0600;
// Any permission for others is refused, while the group's bits are not looked at: 0640 passes and
// 0644 does not.
constexpr mode_t kOthersBits = 0007;
constexpr int kDecimal = 10;
// Tells these MACs apart from any other use of the key.
constexpr char kPurpose[] = "formspool-admin form token";

// The high half of each byte comes first, so 0xA7 becomes "a7". ReadKey relies on this order and
// on the lower case, since HexValue rejects capitals.
std::string Hex(const unsigned char *bytes, size_t size) {
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kHexDigits[bytes[i] >> kHexBits]);
    out.push_back(kHexDigits[bytes[i] & kHexMask]);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + kDecimal;
  }
  return -1;
}

std::runtime_error Failure(const std::string &path, const std::string &why) {
  return std::runtime_error(path + ": " + why);
}

// The checks use the open descriptor and not the path, so the file that is checked is the one that
// is read.
std::string ReadKey(int fd, const std::string &path) {
  struct stat st;
  if (fstat(fd, &st) == -1) {
    throw Failure(path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw Failure(path, "the page's key is not a regular file");
  }
  if ((st.st_mode & kOthersBits) != 0) {
    throw Failure(path, "the page's key is readable by every user; remove the file "
                        "(a new key is made) or make it 0600");
  }
  // One byte more than a valid file holds, so that a longer file shows up as a wrong size instead
  // of passing as its first part.
  char text[kKeyFileSize + 1];
  size_t have = 0;
  while (have < sizeof text) {
    const ssize_t n = read(fd, text + have, sizeof text - have);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw Failure(path, std::strerror(errno));
    }
    if (n == 0) {
      break;
    }
    have += static_cast<size_t>(n);
  }
  if (have != kKeyFileSize || text[kKeyFileSize - 1] != '\n') {
    throw Failure(path, "the page's key is damaged; remove the file and a new one is made");
  }
  std::string key;
  for (size_t i = 0; i + 1 < kKeyFileSize; i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) {
      throw Failure(path, "the page's key is damaged; remove the file and a new one is made");
    }
    // For "a7", high is 10 and low is 7: 10 << 4 | 7 is 167, or 0xA7.
    key.push_back(static_cast<char>((high << kHexBits) | low));
  }
  return key;
}

// A write may take only part of the text, so the loop goes on from where the last one stopped.
void WriteAll(int fd, const std::string &text, const std::string &path) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw Failure(path, std::string("cannot write the page's key: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

// Makes a key file at path unless one is there by now (another request's).
void CreateKey(const std::string &path) {
  unsigned char key[kKeyBytes];
  size_t have = 0;
  while (have < sizeof key) {
    const ssize_t n = getrandom(key + have, sizeof key - have, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw Failure(path, std::string("no random bytes for the page's key: ") +
                              std::strerror(errno));
    }
    have += static_cast<size_t>(n);
  }
  const std::string temporary = path + ".new-" + std::to_string(getpid());
  unlink(temporary.c_str());  // left by a run that died, with the same pid
  // O_EXCL makes the open fail if the name exists again after the unlink, so the key is only
  // written to a file created here.
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kKeyMode);
  if (fd == -1) {
    throw Failure(temporary, std::string("cannot make the page's key: ") + std::strerror(errno));
  }
  try {
    WriteAll(fd, Hex(key, sizeof key) + "\n", temporary);
    // Synced before it is linked: a crash never leaves an empty key in place.
    if (fsync(fd) == -1) {
      throw Failure(temporary, std::string("cannot sync the page's key: ") + std::strerror(errno));
    }
  } catch (...) {
    close(fd);
    unlink(temporary.c_str());
    throw;
  }
  close(fd);
  // link, unlike rename, never replaces a key that another request made.
  const bool linked = link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST;
  // Saved because unlink may overwrite errno before the message is made.
  const int link_errno = errno;
  unlink(temporary.c_str());
  if (!linked) {
    throw Failure(path, std::string("cannot make the page's key: ") + std::strerror(link_errno));
  }
}

// The purpose's own null (sizeof counts it) and the one after the user keep the parts apart.
// Without the second, user "a1" in window 2 and user "a" in window 12 would both end in "a12" and
// share a MAC.
std::string Mac(std::string_view key, std::string_view user, int64_t window) {
  struct hmac_sha256_ctx context;
  hmac_sha256_set_key(&context, key.size(), reinterpret_cast<const uint8_t *>(key.data()));
  const std::string message = std::string(kPurpose, sizeof kPurpose) + std::string(user) +
                              std::string(1, '\0') + std::to_string(window);
  hmac_sha256_update(&context, message.size(), reinterpret_cast<const uint8_t *>(message.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&context, sizeof digest, digest);
  return Hex(digest, sizeof digest);
}

int64_t Window(int64_t now) { return now / kTokenWindowSeconds; }

}  // namespace

// A missing file leads to one creation and a second try; any other error, or a second failure,
// throws. The key is always read back from the file, so requests that race to create it end up
// with the same one.
std::string LoadOrCreateKey(const std::string &path) {
  for (int attempt = 0;; ++attempt) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd != -1) {
      try {
        std::string key = ReadKey(fd, path);
        close(fd);
        return key;
      } catch (...) {
        close(fd);
        throw;
      }
    }
    if (errno != ENOENT || attempt > 0) {
      throw Failure(path, std::string("cannot read the page's key: ") + std::strerror(errno));
    }
    CreateKey(path);
  }
}

std::string FormToken(std::string_view key, std::string_view user, int64_t now) {
  return Mac(key, user, Window(now));
}

bool TokenValid(std::string_view key, std::string_view user, std::string_view token, int64_t now) {
  constexpr size_t kTokenSize = 2 * SHA256_DIGEST_SIZE;
  // Checked first because the comparison below reads kTokenSize bytes from both sides.
  if (token.size() != kTokenSize) {
    return false;
  }
  bool valid = false;
  // Accepting the previous window too keeps a form usable when a window ends while it is open: a
  // token lasts at least one full window and less than two.
  for (int64_t window : {Window(now), Window(now) - 1}) {
    const std::string expected = Mac(key, user, window);
    // memeql_sec takes the same time wherever the bytes differ. With valid on the right of the ||,
    // the comparison runs for both windows even after a match.
    valid = memeql_sec(expected.data(), token.data(), kTokenSize) != 0 || valid;
  }
  return valid;
}
