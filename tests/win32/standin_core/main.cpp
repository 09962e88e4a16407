// Stands in for a core in the installer of the test build, which has no
// Windows build of Xray or sing-box: answers a statistics query with one
// counter of a few bytes (so a test sees that the program read this very
// core), in the form Xray 1.8.24 and later print it (Xray's public source,
// main/commands/all/api: indented JSON, the value a number), and a version
// query with its name.
#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wcscmp(argv[1], L"api") == 0 && std::wcscmp(argv[2], L"statsquery") == 0) {
    std::printf("{\n  \"stat\": [\n    {\n      \"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n"
                "      \"value\": 7\n    }\n  ]\n}\n");
    return 0;
  }
  if (argc >= 2 && (std::wcscmp(argv[1], L"version") == 0 || std::wcscmp(argv[1], L"-version") == 0)) {
    std::printf("core stand-in\n");
    return 0;
  }
  return 2;
}
