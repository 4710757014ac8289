#pragma once

// Stand-ins for the system browser in Windows tests, under Wine.
//
// There `start URL` hands an http link through ShellExecuteEx to winebrowser,
// which runs the Unix programs listed in HKCU\Software\Wine\WineBrowser
// "Browsers" (comma-separated, each a command line) with the link appended as
// one more argument. BrowserRecorder points that value, in the test's own
// prefix, at a shell script that records the arguments it gets, so a test
// sees what arrived without opening anything. On Windows itself a link would
// open the real browser: tests skip when runs_under_wine() is false.
//
// MarkerOnPath puts a program of the test's own on PATH as velmora_marker.exe:
// a command line that lets a link's text start a command of its own runs it,
// and the file it leaves shows that.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/wine.h"

namespace velmora::platform::testing {

using velmora::test_env::runs_under_wine;

class BrowserRecorder {
 public:
  // Sets the Browsers value (the old one comes back with the object). Check
  // setup_error() before use.
  BrowserRecorder();
  ~BrowserRecorder();
  BrowserRecorder(const BrowserRecorder&) = delete;
  BrowserRecorder& operator=(const BrowserRecorder&) = delete;

  [[nodiscard]] const std::string& setup_error() const { return m_error; }

  // The argument lists of every browser start recorded so far, once at least
  // one has arrived or `limit` has passed.
  [[nodiscard]] std::vector<std::vector<std::string>> wait_for_launches(
      std::chrono::milliseconds limit);
  // Forgets the recorded starts.
  void clear();

 private:
  std::filesystem::path m_dir;
  std::string m_error;
  bool m_had_value = false;
  std::wstring m_old_value;
};

// What winebrowser hands to the browser for `url` when it receives exactly
// that text: it parses it with urlmon's CreateUri and passes the parsed
// link's display form (lower-case scheme and host, no default port or user
// name, spaces and | ^ " < > { } ` as %XX, %XX of unreserved characters
// decoded, \ as /); text CreateUri rejects (for instance a % not followed by
// two hex digits) goes on unchanged behind "http://". UTF-8 in and out.
[[nodiscard]] std::string as_winebrowser_passes_it(std::string_view url);

// Waits until every cmd.exe this process started has ended: what its line
// ran, it ran by then. False when one is still running after `limit`.
[[nodiscard]] bool wait_for_child_interpreters(std::chrono::milliseconds limit);

class MarkerOnPath {
 public:
  // Copies `marker_program` into `dir` as velmora_marker.exe and puts `dir`
  // first on this process's PATH (restored with the object).
  MarkerOnPath(const std::filesystem::path& marker_program, const std::filesystem::path& dir);
  ~MarkerOnPath();
  MarkerOnPath(const MarkerOnPath&) = delete;
  MarkerOnPath& operator=(const MarkerOnPath&) = delete;

  [[nodiscard]] bool installed() const { return m_installed; }
  // Whether the marker ran since it was put in place or last forgotten.
  [[nodiscard]] bool ran() const;
  void forget_runs() const;

 private:
  std::filesystem::path m_copy;
  std::wstring m_old_path;
  bool m_installed = false;
};

}  // namespace velmora::platform::testing
