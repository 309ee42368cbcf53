// The skinned gallery dialog (panel/testing/skin_gallery.h: one of each control) on the headless
// window back end: drawing the whole layer tree into the window's surface and pushing the frame,
// and dragging the slider's thumb by 100 one-pixel pointer moves, each of which redraws it.
// Both are reported as frames per second.
#include <benchmark/benchmark.h>

#include <memory>

#include "panel/testing/skin_gallery.h"
#include "platform/gdiplus/gdiplus.h"

namespace {

using skin_support::PumpMessages;

struct GalleryPage {
    GalleryPage() {
        plat::SelectWindowBackend("headless");
        plat::SetHeadlessScreen(1024, 768, RECT{0, 0, 1024, 768});
        Gdiplus::GdiplusStartupInput input;
        Gdiplus::GdiplusStartup(&token, &input, nullptr);
        dialog = std::make_unique<skin_gallery::CGalleryDialog>();
        PumpMessages();
    }
    ~GalleryPage() {
        dialog.reset();
        PumpMessages();
        Gdiplus::GdiplusShutdown(token);
    }
    POINT Screen(POINT p) const {
        RECT r;
        GetWindowRect(dialog->m_hWnd, &r);
        return POINT{r.left + p.x, r.top + p.y};
    }

    ULONG_PTR token = 0;
    std::unique_ptr<skin_gallery::CGalleryDialog> dialog;
};

void BM_DrawGalleryFrame(benchmark::State& state) {
    GalleryPage page;
    for (auto _ : state) {
        // Marks the whole tree dirty; the dialog repaints it at once and pushes the frame.
        page.dialog->CLayerWnd::Invalidate(1);
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrawGalleryFrame)->Unit(benchmark::kMillisecond);

void BM_SliderDrag100Moves(benchmark::State& state) {
    GalleryPage page;
    CxSkinSlider* slider = page.dialog->slider;
    const RECT place = skin_gallery::place::kSlider;
    for (auto _ : state) {
        slider->SetPos(30, true);
        const RECT thumb = slider->GetThumbRect();
        const POINT start = {place.left + (thumb.left + thumb.right) / 2,
                             place.top + (thumb.top + thumb.bottom) / 2};
        plat::InjectMouseMove(page.Screen(start));
        plat::InjectMouseButton(0, true, page.Screen(start));
        PumpMessages();
        for (int i = 1; i <= 100; ++i) {
            plat::InjectMouseMove(page.Screen(POINT{start.x + i, start.y}));
            PumpMessages();
        }
        plat::InjectMouseButton(0, false, page.Screen(POINT{start.x + 100, start.y}));
        PumpMessages();
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(double(state.iterations()) * 100, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SliderDrag100Moves)->Unit(benchmark::kMillisecond);

}  // namespace
