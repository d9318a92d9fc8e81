// The terminal front: draws the windows with ncursesw and turns keys and mouse clicks into input.
#include <curses.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cwchar>
#include <langinfo.h>
#include <string>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "screen.h"
#include "win32_front.h"
#include "win32_text.h"
#include "wnd_internal.h"

namespace win32 {
namespace {

using Clock = std::chrono::steady_clock;

// Shared with RestoreTerminal, which the atexit hook and the signal handler call without any front
// object.
bool g_cursesUp = false;

void RestoreTerminal() {
  if (g_cursesUp) {
    endwin();
    g_cursesUp = false;
  }
}

// Restores the terminal, then resets the default handler and raises the signal again, so the
// process still ends with the signal's usual effect.
void OnSignal(int sig) {
  RestoreTerminal();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

class TerminalFront final : public Front {
 public:
  ~TerminalFront() override { Shutdown(); }

  void CollectInput() override {
    if (!Start()) return;
    // Busy loops poll many thousand times a second; the terminal is looked at every few ms.
    auto now = Clock::now();
    if (now - lastLook_ < std::chrono::milliseconds(5)) return;
    lastLook_ = now;
    ReadKeys();
    // Keys read above set dirty_, so their effect is drawn here without waiting for WaitForInput.
    if (dirty_) Draw();
  }

  bool WaitForInput() override {
    if (!Start()) return false;  // no terminal: no input can ever come
    if (dirty_) Draw();
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // Waits at most 50 ms for stdin; the result is not used, since returning true after input or
    // timeout just lets the caller look again.
    poll(&p, 1, 50);
    // Resetting lastLook_ makes the next CollectInput read keys at once instead of skipping the 5
    // ms throttle.
    lastLook_ = Clock::time_point{};
    return true;
  }

  void Invalidate() override { dirty_ = true; }

  void Beep() override {
    if (g_cursesUp) beep();
  }

  void Shutdown() override { RestoreTerminal(); }

 private:
  // Takes over the terminal on first use; false when there is none to take.
  bool Start() {
    if (g_cursesUp) return true;
    // A failed newterm is remembered, so later calls neither retry nor print the message again.
    if (failed_) return false;
    // The locale comes from the environment before newterm, so ncursesw and the wcrtomb probe both
    // use its character set.
    std::setlocale(LC_ALL, "");
    CheckLocale();
    screen_ = newterm(nullptr, stdout, stdin);
    if (!screen_) {
      failed_ = true;
      std::fprintf(stderr, "win32: the terminal front cannot use this terminal (TERM=%s)\n",
                   std::getenv("TERM") ? std::getenv("TERM") : "");
      return false;
    }
    set_term(screen_);
    g_cursesUp = true;
    // endwin runs on normal exit and on SIGINT or SIGTERM, leaving the terminal usable.
    std::atexit(RestoreTerminal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    // With nodelay, get_wch returns ERR at once when no key waits, which ends ReadKeys' loop.
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    mousemask(BUTTON1_CLICKED | BUTTON1_PRESSED | BUTTON1_RELEASED, nullptr);
    // A zero interval turns off click-timing detection, so mouse presses and releases are reported
    // as they happen.
    mouseinterval(0);
    dirty_ = true;
    return true;
  }

  // Japanese text needs a character set that has it: UTF-8, or a Japanese one such as EUC-JP.
  // Without one the texts would show as rubbish with no word why, so the user is told once.
  void CheckLocale() {
    std::mbstate_t state{};
    char bytes[MB_LEN_MAX];
    // Probes whether U+3042 can be encoded in the locale's character set.
    japanese_ = std::wcrtomb(bytes, L'\u3042', &state) != static_cast<size_t>(-1);
    if (japanese_) return;
    const char *codeset = nl_langinfo(CODESET);
    std::string name = codeset ? codeset : "?";
    warning_ = "Locale " + name + " has no Japanese: start with LANG=C.UTF-8";
    std::fprintf(
        stderr,
        "win32: the locale's character set (%s) has no Japanese text; run with a UTF-8 locale, e.g. LANG=C.UTF-8\n",
        name.c_str());
  }

  // The last row tells which keys work: during a run the program reads nothing but a press on
  // a button, and a user waiting for a card could think it hangs.
  static constexpr const char *kKeyHint = " Tab: next  Space: press button  Enter: default  Esc: close  Mouse: click";

  void DrawHint(int row, int cols) {
    // A locale warning takes the hint row's place.
    const std::string &hint = warning_.empty() ? std::string(kKeyHint) : " " + warning_;
    attrset(A_REVERSE);
    mvhline(row, 0, ' ', cols);
    mvaddnstr(row, 0, hint.c_str(), cols);
    attrset(A_NORMAL);
  }

  void Draw() {
    dirty_ = false;
    int rows = 0, cols = 0;
    getmaxyx(stdscr, rows, cols);
    // With at least two rows the last is kept for the hint and the canvas gets the rest: a 25-row
    // terminal gives a 24-row canvas.
    bool hint = rows >= 2;
    if (hint) --rows;
    // The canvas is rebuilt at the current size on every draw, so a resized terminal is followed.
    canvas_ = detail::Canvas(cols, rows);
    detail::RenderScreen(canvas_);
    erase();
    if (hint) DrawHint(rows, cols);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const detail::Cell &cell = canvas_.At(c, r);
        // A continuation cell is covered by a wide character drawn in an earlier cell and is
        // skipped.
        if (cell.continuation) continue;
        attr_t a = A_NORMAL;
        if (cell.attr & detail::kAttrReverse) a |= A_REVERSE;
        if (cell.attr & detail::kAttrBold) a |= A_BOLD;
        if (cell.attr & detail::kAttrDim) a |= A_DIM;
        if (cell.attr & detail::kAttrUnderline) a |= A_UNDERLINE;
        attrset(a);
        if (cell.line != detail::Line::kNone) {
          mvaddch(r, c, (japanese_ ? LineChar(cell.line) : AsciiLine(cell.line)) | a);
        } else {
          // Wide characters reach the terminal in the locale's own character set.
          std::wstring wide = Wide(cell.utf8);
          // Without a Japanese-capable locale, every non-ASCII character shows as "?".
          if (!japanese_ && !wide.empty() && wide[0] >= 0x80) wide = L"?";
          mvaddnwstr(r, c, wide.c_str(), static_cast<int>(wide.size()));
        }
      }
    }
    attrset(A_NORMAL);
    // A negative cursor column means no caret, so the cursor is hidden.
    if (canvas_.cursorCol >= 0) {
      curs_set(1);
      move(canvas_.cursorRow, canvas_.cursorCol);
    } else {
      curs_set(0);
    }
    refresh();
  }

  // One character (glibc's wchar_t holds any code point) from its UTF-8 bytes.
  static std::wstring Wide(const std::string &utf8) {
    std::wstring out;
    for (size_t i = 0; i < utf8.size();) {
      unsigned char b = static_cast<unsigned char>(utf8[i]);
      // Length comes from the lead byte; a stray continuation byte counts as one character. E.g.
      // E3 81 82: n = 3, c starts at 0xE3 & 0x0F = 3, then (3<<6 | 1)<<6 | 2 = 0x3042.
      int n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      wchar_t c = n == 1 ? b : static_cast<wchar_t>(b & (0x7F >> n));
      // A truncated sequence stops at the string end, and i still advances by n, which ends the
      // loop.
      for (int k = 1; k < n && i + static_cast<size_t>(k) < utf8.size(); ++k)
        c = static_cast<wchar_t>((c << 6) | (static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]) & 0x3F));
      out += c;
      i += static_cast<size_t>(n);
    }
    return out;
  }

  // Frames in plain ASCII, for terminals whose locale cannot be trusted with line drawing.
  static chtype AsciiLine(detail::Line line) {
    switch (line) {
      case detail::Line::kHorizontal: return '-';
      case detail::Line::kVertical: return '|';
      case detail::Line::kNone: return ' ';
      // Every corner shows as '+'.
      default: return '+';
    }
  }

  static chtype LineChar(detail::Line line) {
    switch (line) {
      case detail::Line::kHorizontal: return ACS_HLINE;
      case detail::Line::kVertical: return ACS_VLINE;
      case detail::Line::kTopLeft: return ACS_ULCORNER;
      case detail::Line::kTopRight: return ACS_URCORNER;
      case detail::Line::kBottomLeft: return ACS_LLCORNER;
      case detail::Line::kBottomRight: return ACS_LRCORNER;
      default: return ' ';
    }
  }

  void ReadKeys() {
    for (;;) {
      wint_t ch = 0;
      // get_wch gives ERR when nothing is left, KEY_CODE_YES for function keys and mouse events,
      // otherwise a character.
      int kind = get_wch(&ch);
      if (kind == ERR) return;
      // Any input marks the picture dirty, since the program's response may change it.
      dirty_ = true;
      if (kind == KEY_CODE_YES) {
        Special(static_cast<int>(ch));
        continue;
      }
      switch (ch) {
        case '\t': input::Key(VK_TAB); break;
        case '\r':
        case '\n': input::Key(VK_RETURN); break;
        case 27: input::Key(VK_ESCAPE); break;
        case ' ': input::Key(VK_SPACE); break;
        case 8:
        case 127: input::Key(VK_BACK); break;
        default:
          if (ch >= 0x20) {
            wchar_t w[2] = {static_cast<wchar_t>(ch), 0};
            char utf8[8] = {};
            // The character goes to multibyte form and then to CP932 bytes for WM_CHAR; a
            // character wcstombs refuses is dropped.
            size_t n = wcstombs(utf8, w, sizeof utf8 - 1);
            if (n != static_cast<size_t>(-1)) input::Chars(Utf8ToAnsi(std::string_view(utf8, n)));
          }
          break;
      }
    }
  }

  void Special(int key) {
    switch (key) {
      // Shift-Tab arrives as its own key code and is passed on as Tab with Shift.
      case KEY_BTAB: input::Key(VK_TAB, true); break;
      case KEY_ENTER: input::Key(VK_RETURN); break;
      case KEY_LEFT: input::Key(VK_LEFT); break;
      case KEY_RIGHT: input::Key(VK_RIGHT); break;
      case KEY_UP: input::Key(VK_UP); break;
      case KEY_DOWN: input::Key(VK_DOWN); break;
      case KEY_HOME: input::Key(VK_HOME); break;
      case KEY_END: input::Key(VK_END); break;
      case KEY_DC: input::Key(VK_DELETE); break;
      case KEY_BACKSPACE: input::Key(VK_BACK); break;
      case KEY_F(4): input::Key(VK_F4); break;
      case KEY_MOUSE: {
        MEVENT e{};
        if (getmouse(&e) != OK) break;
        // A press alone does nothing; the click is acted on at release or when reported as a
        // click.
        if (!(e.bstate & (BUTTON1_CLICKED | BUTTON1_RELEASED))) break;
        Mouse(e.x, e.y);
        break;
      }
      default: break;
    }
  }

  void Mouse(int col, int row) {
    // Clicks outside the last drawn canvas, such as on the hint row, are ignored.
    if (col < 0 || row < 0 || col >= canvas_.Columns() || row >= canvas_.Rows()) return;
    const detail::Hit &hit = canvas_.HitAt(col, row);
    switch (hit.kind) {
      case detail::HitKind::kControl:
        // Cells become pixels at the cell's centre, relative to the control's origin: column 3
        // with origin 1 gives 2*kCellW + kCellW/2.
        input::ClickAt(hit.window, (col - hit.originCol) * detail::kCellW + detail::kCellW / 2,
                       (row - hit.originRow) * detail::kCellH + detail::kCellH / 2);
        break;
      case detail::HitKind::kClose: input::Close(hit.window); break;
      case detail::HitKind::kMinimise: input::Minimise(hit.window); break;
      case detail::HitKind::kRestore: input::Restore(hit.window); break;
      default: break;
    }
  }

  // Assumed true until CheckLocale runs in Start.
  bool japanese_ = true;
  std::string warning_;
  SCREEN *screen_ = nullptr;
  bool failed_ = false;
  // Kept from the last Draw, so mouse clicks are hit-tested against what is on the screen.
  detail::Canvas canvas_{80, 25};
  Clock::time_point lastLook_{};
  bool dirty_ = true;
};

}  // namespace

// The terminal is not taken over until the first CollectInput or WaitForInput.
std::unique_ptr<Front> MakeTerminalFront() { return std::make_unique<TerminalFront>(); }

}  // namespace win32
