// Terminal escape sequences left out of what a core wrote for a console.
#include "text/terminal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbolane::text {
namespace {

// A sequence goes as a whole, from its introducer to its end, and the text around it stays byte
// for byte. In the link case the address belongs to the sequence and is dropped, while "link"
// stands between two sequences and is kept. A sequence cut short by the end of the text is dropped
// too, but "[31m" with no escape before it is ordinary text.
TEST(StripTerminalEscapes, LeavesTheWordsOnly) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      // sing-box's log formatter colours the level name (log/format.go):
      {"sing-box's coloured FATAL line",
       "\x1b[31mFATAL\x1b[0m[0000] decode config at C:\\Users\\Пётр\\singbox-config.json: dns.servers[0].type: missing",
       "FATAL[0000] decode config at C:\\Users\\Пётр\\singbox-config.json: dns.servers[0].type: missing"},
      {"info and warn lines, with line breaks kept",
       "\x1b[36mINFO\x1b[0m[0000] sing-box started\n\x1b[33mWARN\x1b[0m[0001] 中文 🇮🇷\r\n",
       "INFO[0000] sing-box started\nWARN[0001] 中文 🇮🇷\r\n"},
      {"parameters and intermediates", "\x1b[1;38;5;208mbold\x1b[!p\x1b[?25h.", "bold."},
      {"an OSC title ended by BEL and by ESC backslash", "\x1b]0;title\a|\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\|",
       "|link|"},
      {"two-byte escapes", "\x1b(Bascii\x1b=\x1b>", "ascii"},
      {"the one-character CSI", "\xC2\x9B" "31mred", "red"},
      {"cut short at the end", "text\x1b[31", "text"},
      {"a lone escape at the end", "text\x1b", "text"},
      {"tabs and other text untouched", "a\tb [31m not an escape", "a\tb [31m not an escape"},
      {"nothing", "", ""},
  };
  // The label is printed on failure to tell which row broke.
  for (const Case& c : cases) EXPECT_EQ(strip_terminal_escapes(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace nimbolane::text
