// zuvane's Create through the scripted backend: from the Enter that ends a pass phrase typed for a
// second to the proxy file getting its name, at 2048 and 4096 bits. Each iteration is a fresh
// window, so no key is left made from an earlier Create: the key is made during the typing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <thread>

#include "file_appears.h"
#include "gui_fixture.h"
#include "platform/ui_scripted.h"
#include "proxy_manager_dlg.h"
#include "resource.h"

namespace ui = varn::ui;
using namespace zuvane::test;
using ui::DialogStep;

namespace {

constexpr int kPassEdit = 3692;

// The pass-phrase dialog takes a second of typing; Enter is when it ends.
class TypingUi : public ui::ScriptedBackend {
  public:
    std::optional<std::chrono::steady_clock::time_point> enter;
    int run_dialog(ui::WindowHandle owner, const ui::DialogTemplate &tmpl,
                   ui::DialogProc &proc) override {
        bool pass = tmpl.caption == "Varn PassPhrase or PIN";
        if (pass) std::this_thread::sleep_for(std::chrono::seconds(1));
        int result = ScriptedBackend::run_dialog(owner, tmpl, proc);
        if (pass) enter = std::chrono::steady_clock::now();
        return result;
    }
};

void BM_ZuvaneEnterToWritten(benchmark::State &state) {
    UserFiles files;
    files.set_all_settings();
    auto owned = std::make_unique<TypingUi>();
    TypingUi *typing = owned.get();
    std::unique_ptr<ui::Backend> previous = ui::set_backend(std::move(owned));
    const std::string bits = std::to_string(state.range(0));
    const std::string folder = files.proxy.substr(0, files.proxy.rfind('/'));
    const std::string name = files.proxy.substr(folder.size() + 1);
    for (auto _ : state) {
        ::unlink(files.proxy.c_str());
        typing->clear();
        typing->enter.reset();
        varn::bench::FileAppears written(folder, name);
        typing->push_dialog({DialogStep::press(zuvane::IDC_CREATE)});
        typing->push_dialog(
            {DialogStep::type(zuvane::IDC_BITS, bits), DialogStep::press(ui::IDOK)});
        typing->push_dialog(
            {DialogStep::type(kPassEdit, kPassPhrase), DialogStep::press(ui::IDOK)});
        // Watched from a thread of its own, so that the moment is the file's, not the window's.
        std::optional<std::chrono::steady_clock::time_point> appeared;
        std::thread watcher([&] { appeared = written.wait(std::chrono::seconds(60)); });
        {
            zuvane::CProxyManagerDlg dlg;
            dlg.DoModal();
        }
        watcher.join();
        if (!appeared || !typing->enter) {
            state.SkipWithError("no proxy written");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*appeared - *typing->enter).count());
    }
    ui::set_backend(std::move(previous));
}

}  // namespace

BENCHMARK(BM_ZuvaneEnterToWritten)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8)
    ->Arg(2048)
    ->Arg(4096);
