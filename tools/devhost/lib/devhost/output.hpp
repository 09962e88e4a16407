#pragma once
// What the stand-ins print goes out unbuffered in pieces: the program reads a
// stand-in's output while it runs, and a core stand-in may be killed at any
// moment, so every piece is flushed as it is written. Text is written as
// given; the stand-ins choose the line ends the real tool prints.
#include <cstdio>
#include <string_view>

namespace devhost {

void write(std::FILE* stream, std::string_view text);
inline void out(std::string_view text) { write(stdout, text); }
inline void err(std::string_view text) { write(stderr, text); }
// The text and a bare "\n", for the tools whose real counterparts end lines so.
void write_line(std::FILE* stream, std::string_view text);
inline void out_line(std::string_view text) { write_line(stdout, text); }
inline void err_line(std::string_view text) { write_line(stderr, text); }

}  // namespace devhost
