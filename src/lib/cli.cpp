#include "lib/cli.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/process.h"
#include "common/utf8.h"
#include "core/setup_job.h"
#include "lib/autostart.h"

namespace tv {

namespace {

// Characters written as a backslash and a letter.
struct ShortEscape {
  gunichar ch;
  std::string_view text;
};
constexpr std::array<ShortEscape, 6> kShortEscapes{{
    {'\\', "\\\\"},
    {'"', "\\\""},
    {'\t', "\\t"},
    {'\n', "\\n"},
    {'\r', "\\r"},
    {'\0', "\\0"},
}};

// General categories never written raw: controls, format characters,
// surrogates, private use, unassigned, line and paragraph separators,
// spaces other than U+0020 (checked apart), and the combining marks.
constexpr std::array<GUnicodeType, 11> kEscapedCategories{{
    G_UNICODE_CONTROL,
    G_UNICODE_FORMAT,
    G_UNICODE_SURROGATE,
    G_UNICODE_PRIVATE_USE,
    G_UNICODE_UNASSIGNED,
    G_UNICODE_LINE_SEPARATOR,
    G_UNICODE_PARAGRAPH_SEPARATOR,
    G_UNICODE_SPACE_SEPARATOR,
    G_UNICODE_NON_SPACING_MARK,
    G_UNICODE_SPACING_MARK,
    G_UNICODE_ENCLOSING_MARK,
}};

bool escaped_as_code_point(gunichar ch) {
  if (ch == ' ') return false;
  const GUnicodeType type = g_unichar_type(ch);
  return std::find(kEscapedCategories.begin(), kEscapedCategories.end(), type) !=
         kEscapedCategories.end();
}

void append_escaped(std::string& out, gunichar ch, std::string_view raw) {
  for (const auto& e : kShortEscapes) {
    if (e.ch == ch) {
      out += e.text;
      return;
    }
  }
  if (escaped_as_code_point(ch)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(ch));
    out += hex;
    return;
  }
  out += raw;
}

void write_line(std::ostream& stream, const std::string& text) {
  stream << text << '\n';
  stream.flush();
}

// Step 1: the engine setup in the terminal.
int setup_in_terminal(const std::vector<std::string>& args) {
  auto result = cli_setup_stt(args_have_with_model_flag(args));
  if (result) {
    write_line(std::cout, *result);
    return 0;
  }
  write_line(std::cerr, "error: " + result.error());
  log_setup_line("error: " + result.error());
  return 1;
}

// Step 2: the windows run on X11 (through XWayland in a Wayland session)
// unless native Wayland is asked for. Runs while the process has one thread.
void choose_display_backend() {
  const char* native = std::getenv("TELLANVOSS_NATIVE_WAYLAND");
  if (native != nullptr && is_valid_utf8(native)) return;
  ::setenv("GDK_BACKEND", "x11", 1);
}

// Step 3: the autostart entry, when `--autostart` is on the line.
std::optional<int> autostart_task(const std::vector<std::string>& args) {
  const auto flag = std::find(args.begin(), args.end(), "--autostart");
  if (flag == args.end()) return std::nullopt;
  const auto value = flag + 1;
  std::optional<std::string_view> given;
  if (value != args.end()) given = *value;
  if (!given || (*given != "on" && *given != "off")) {
    write_line(std::cerr,
               "usage: tellanvoss --autostart on|off (got " + usage_placeholder(given) + ")");
    return 2;
  }
  auto enabled = set_autostart_and_report(*given == "on");
  if (!enabled) {
    write_line(std::cerr, "error: " + enabled.error());
    return 1;
  }
  write_line(std::cout, *enabled ? "autostart enabled" : "autostart disabled");
  return 0;
}

}  // namespace

void reset_inherited_process_state() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself, as the ones below it are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
  ignore_broken_pipes();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool args_have_with_model_flag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--with-model") != args.end();
}

std::string usage_placeholder(const std::optional<std::string_view>& argument) {
  if (!argument) return "None";
  const std::string text = to_valid_utf8(*argument);
  std::string out = "Some(\"";
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* next = g_utf8_next_char(p);
    append_escaped(out, g_utf8_get_char(p), std::string_view(p, static_cast<size_t>(next - p)));
    p = next;
  }
  return out + "\")";
}

std::optional<int> run_command_line(const std::vector<std::string>& raw_args) {
  // Options are matched as text: a byte sequence that does not decode
  // becomes U+FFFD, so it can equal no option, and is shown that way.
  std::vector<std::string> args;
  args.reserve(raw_args.size());
  for (const auto& arg : raw_args) args.push_back(to_valid_utf8(arg));

  if (std::find(args.begin(), args.end(), "--setup-stt") != args.end()) {
    return setup_in_terminal(args);
  }
  choose_display_backend();
  return autostart_task(args);
}

}  // namespace tv
