// Stand-in for the Windows command interpreter, as far as the program uses it:
// `cmd /c vol c:` prints the system volume's label line and serial number.
// The serial is emulated: made up once per host root and kept in
// "volume-c.serial" there, so that the device identity stays the same from
// one run to the next, as it does on a real machine.
//
// Written from Microsoft's public command reference for cmd and vol (Windows
// Commands, learn.microsoft.com).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "os/posix/host_root.hpp"
#include "text/ascii.hpp"

namespace {

using nimbolane::text::ascii_lowered;

std::string read_serial(const std::filesystem::path& file) {
  std::ifstream f(file);
  std::string s;
  std::getline(f, s);
  return s;
}

// "XXXX-XXXX" in upper-case hexadecimal, the form vol prints.
std::string made_up_serial() {
  std::random_device rd;
  unsigned value = rd();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X-%04X", (value >> 16) & 0xFFFFu, value & 0xFFFFu);
  return buf;
}

// The emulated serial, seeded on first use. Concurrent first uses agree: the
// serial is written to a private file and linked into place, and whoever
// loses the race reads the winner's.
std::string volume_serial() {
  std::filesystem::path root = nimbolane::os::posix::host_root();
  std::filesystem::path file = root / "volume-c.serial";
  std::string existing = read_serial(file);
  if (!existing.empty()) return existing;
  std::filesystem::path tmp = root / ("volume-c.serial." + std::to_string(::getpid()));
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << made_up_serial() << "\n";
  }
  ::link(tmp.c_str(), file.c_str());
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  return read_serial(file);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || ascii_lowered(args[0]) != "/c") {
    std::fputs("Microsoft Windows stand-in: only /c is supported\r\n", stderr);
    return 1;
  }
  // cmd joins what follows /c into one command line.
  std::string line;
  for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
  std::string word = ascii_lowered(line.substr(0, line.find(' ')));
  std::string rest = line.find(' ') == std::string::npos ? "" : ascii_lowered(line.substr(line.find(' ') + 1));
  if (word != "vol") {
    std::fprintf(stderr, "'%s' is not recognized as an internal or external command,\r\n"
                         "operable program or batch file.\r\n", word.c_str());
    return 1;
  }
  if (!rest.empty() && rest != "c:" && rest != "c:\\") {
    std::fputs("The system cannot find the path specified.\r\n", stderr);
    return 1;
  }
  std::string serial = volume_serial();
  if (serial.empty()) {
    std::fputs("The device is not ready.\r\n", stderr);
    return 1;
  }
  std::printf(" Volume in drive C has no label.\r\n Volume Serial Number is %s\r\n", serial.c_str());
  return 0;
}
