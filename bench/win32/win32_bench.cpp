// The self-test run polls PC/SC and pumps one message per pass with no pause, and rewrites the
// whole log for every line; both should stay far below what a person could notice.
#include <benchmark/benchmark.h>

#include <string>

#include "win32_front.h"
#include "win32_headless.h"
#include "win32_resources.h"
#include "windows.h"

namespace {

constexpr int kDialog = 102;

// Runs `body` inside a shown dialog shaped like the self-test's main dialog.
void InDialog(const std::function<void(HWND)> &body) {
  win32::ResetWindowSystem();
  win32::headless::Use();
  win32::DialogTemplate t;
  t.id = kDialog;
  t.cx = 243;
  t.cy = 226;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  t.controls = {{"BUTTON", -1, "group", 7, 7, 228, 196, BS_GROUPBOX, 0},
                {"BUTTON", 1000, "run", 75, 49, 72, 17, WS_TABSTOP, 0},
                {"BUTTON", IDCANCEL, "exit", 153, 49, 72, 17, WS_TABSTOP, 0},
                {"EDIT", 1006, "", 15, 74, 210, 112, WS_BORDER | WS_TABSTOP | ES_MULTILINE | ES_READONLY, 0},
                {"EDIT", 1007, "", 31, 30, 194, 15, WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL, 0}};
  win32::RegisterDialog(t);
  static const std::function<void(HWND)> *s_body;
  s_body = &body;
  DialogBoxParamA(
      nullptr, MAKEINTRESOURCEA(kDialog), nullptr,
      [](HWND dlg, UINT msg, WPARAM, LPARAM) -> INT_PTR {
        if (msg == WM_INITDIALOG) PostMessageA(dlg, WM_APP, 0, 0);
        if (msg == WM_APP) {
          // Let the showing's paints go by first.
          MSG m;
          while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
          (*s_body)(dlg);
          EndDialog(dlg, 1);
        }
        return FALSE;
      },
      0);
}

void BM_EmptyPoll(benchmark::State &state) {
  InDialog([&](HWND) {
    MSG m;
    for (auto _ : state) benchmark::DoNotOptimize(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  });
}
BENCHMARK(BM_EmptyPoll);

void BM_AppendLogLine(benchmark::State &state) {
  InDialog([&](HWND dlg) {
    HWND log = GetDlgItem(dlg, 1006);
    std::string all;
    for (int i = 0; i < state.range(0); ++i) all += "ICカードの電源をオンにしました。\r\n";
    for (auto _ : state) {
      SetWindowTextA(log, all.c_str());
      LRESULT n = SendMessageA(log, EM_GETLINECOUNT, 0, 0);
      LRESULT i = SendMessageA(log, EM_LINEINDEX, static_cast<WPARAM>(n - 1), 0);
      SendMessageA(log, EM_SETSEL, static_cast<WPARAM>(i), i);
      SendMessageA(log, EM_SCROLLCARET, 0, 0);
    }
  });
}
BENCHMARK(BM_AppendLogLine)->Arg(10)->Arg(100);

void BM_ScreenPicture(benchmark::State &state) {
  InDialog([&](HWND) {
    for (auto _ : state) benchmark::DoNotOptimize(win32::headless::Screen());
  });
}
BENCHMARK(BM_ScreenPicture);

}  // namespace

BENCHMARK_MAIN();
