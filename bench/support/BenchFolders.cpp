// Every benchmark program keeps what the code under measure writes inside the build tree: the sample
// cache (kept between runs, as a user's would be), the user's data and the documents. The programs'
// logs go there too unless XDG_STATE_HOME already says where.
#include <cstdlib>
#include <string>

namespace {

struct BenchFolders {
    BenchFolders() {
        const std::string root = ZQ_BENCH_FOLDERS;
        ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        ::setenv("ZQ_DOCUMENTS_ROOT", (root + "/documents").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root + "/state").c_str(), 0);
    }
};

// Made before main, so the benchmarks' static objects find the folders set.
const BenchFolders folders;

}  // namespace
