// Fuzzes the form field decoder: urlDecode, strcvrt and StoreField. Besides
// the sanitizers' checks, it holds the decoder to its promises: a decoded
// string is never longer than its input, nothing past the terminator is read
// (the input sits at the very end of its allocation), and a field line ends
// in its one newline with none in the value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "records/form_decode.h"

namespace {

// A heap copy of the bytes up to the first NUL, with nothing after its
// terminator, so that any read past it is caught.
char *Copy(const uint8_t *data, size_t size) {
  size_t length = strnlen(reinterpret_cast<const char *>(data), size);
  char *text = static_cast<char *>(malloc(length + 1));
  memcpy(text, data, length);
  text[length] = '\0';
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *text = Copy(data, size);
  const size_t length = strlen(text);

  char *decoded = Copy(data, size);
  urlDecode(decoded);
  if (strlen(decoded) > length) abort();

  char *converted = Copy(data, size);
  strcvrt(converted, '+', ' ');
  if (strlen(converted) != length || strchr(converted, '+') != nullptr) abort();

  // The field line, and the name alone decoded the same way.
  char *name = Copy(data, size);
  char *equals = strchr(name, '=');
  if (equals != nullptr) *equals = '\0';
  urlDecode(name);
  const size_t name_length = strlen(name);

  char *line = nullptr;
  size_t line_size = 0;
  FILE *f = open_memstream(&line, &line_size);
  char *item = Copy(data, size);
  StoreField(f, item);
  fclose(f);
  if (line_size < name_length + 2 || line_size > length + 2) abort();
  if (memcmp(line, name, name_length) != 0 || line[name_length] != '=') abort();
  if (line[line_size - 1] != '\n') abort();
  if (memchr(line + name_length + 1, '\n', line_size - name_length - 2) != nullptr) abort();

  free(line);
  free(item);
  free(name);
  free(converted);
  free(decoded);
  free(text);
  return 0;
}
