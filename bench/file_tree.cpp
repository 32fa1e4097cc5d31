// Walking a preset folder of 10,000 files into the file tree and listing its visible rows, all
// folders open (the browser's work when it shows a large set). Target: under 100 ms.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/Log.h"
#include "shared/ui/FileEnumerator.h"

namespace {

// 100 folders of 100 files each, made once per run in a temporary folder.
struct Folder10k {
    Folder10k() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zq-bench-files-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
        for (int f = 0; f < 100; ++f) {
            const std::string folder = path + "/Set " + std::to_string(f);
            std::filesystem::create_directory(folder);
            for (int i = 0; i < 100; ++i) std::ofstream(folder + "/Preset " + std::to_string(i) + ".aupreset") << "x";
        }
    }
    ~Folder10k() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

void BM_WalkAndListRows(benchmark::State& state) {
    static Folder10k folder;
    auto previous = fnd::Log::setSink([](std::string_view) {});
    zq::FileEnumerator enumerator;
    for (auto _ : state) {
        enumerator.enumerate(folder.path);
        enumerator.fileTree.setExpanded(true);
        enumerator.fileTree.makeExpandedList();
        std::int64_t sizes = 0;
        for (const auto& row : enumerator.fileTree.filelist) sizes += row->getFileSize() + row->_indent;
        benchmark::DoNotOptimize(sizes);
        if (enumerator.fileTree.filelist.size() != 10100) state.SkipWithError("wrong row count");
    }
    fnd::Log::setSink(previous);
    state.SetItemsProcessed(state.iterations() * 10100);
}
BENCHMARK(BM_WalkAndListRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
