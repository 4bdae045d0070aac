// Fuzzes the spool file reader, which the delivery stage runs on whatever it
// finds in the spool. Besides the sanitizers' checks, it holds the reader to
// its promises: the records it finds are the file, byte for byte, each at
// its offset; a file that is not the last spool name is one record; and the
// form decoder gives the fields that the writer would record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/spool_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte chooses the file's name: the last spool name or another.
  bool many = (data[0] & 1) != 0;
  std::string_view content(reinterpret_cast<const char *>(data) + 1, size - 1);
  auto records = ReadSpoolFile(content, many);
  if (records) {
    std::string joined;
    for (const SpoolRecord &record : *records) {
      if (record.offset != joined.size() || record.body_offset > record.bytes.size()) {
        std::abort();
      }
      joined += record.bytes;
    }
    if (joined != content || (!many && records->size() != 1) || records->empty()) {
      std::abort();
    }
  }
  for (const auto &[name, value] : DecodeFormBody(content)) {
    // A decoded value never holds a newline; neither holds a NUL.
    if (value.find('\n') != std::string::npos || value.find('\0') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
