/*
 * Both functions write text by its length, so it needs no terminating null, and flush before
 * returning.
 */
#include "devhost/output.hpp"

namespace devhost {

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace devhost
