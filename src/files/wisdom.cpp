/*
 * Keeps measured FFT plans in a per-user cache file. Loading is optional: a missing file is passed
 * over silently and a bad one only brings a warning. Making wisdom checks the output name, loads
 * what is cached, measures each transform size, then exports to a staged file and publishes it.
 * Failures there are thrown, so a return means the file was published.
 */
#include "wisdom.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include "engine/engine.h"
#include "publish_transaction.h"
#include "staged_file.h"
#include "tool_error.h"

namespace tessaleon::files {

std::string WisdomPath() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::filesystem::path base;
    // A relative XDG_CACHE_HOME counts as unset, so the result never depends on the current
    // directory through it.
    if (cache != nullptr && *cache == '/') {
        base = cache;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') return "";
        base = std::filesystem::path(home) / ".cache";
    }
    // The backend's name is part of the file name, so backends with different names do not
    // overwrite each other's wisdom.
    return (base / "tessaleon" / (std::string(engine::TransformBackendName()) + "-wisdom")).string();
}

void LoadCachedWisdom() {
    const std::string path = WisdomPath();
    // With an error code these checks do not throw; a path that cannot be examined is treated as
    // absent.
    std::error_code ignored;
    if (path.empty() || !std::filesystem::exists(path, ignored)) return;
    // A FIFO or a device there would hold every run up (or feed it).
    if (!std::filesystem::is_regular_file(path, ignored)) {
        Warn("warning: FFT wisdom " + path + " is not a regular file; ignored");
        return;
    }
    if (!engine::ImportTransformWisdom(path))
        Warn("warning: FFT wisdom " + path + " is unusable; run 'tessaleon --make-wisdom' again");
}

int MakeWisdom() {
    const std::string path = WisdomPath();
    if (path.empty()) throw InputError("no cache folder: set HOME or XDG_CACHE_HOME");
    // Published as the tool's other files: never written through a link or
    // into a FIFO at that name, and whole or not at all.
    CheckOutputNames({path}, {});
    LoadCachedWisdom();
    std::printf("Measuring FFT plans (some seconds)...\n");
    // Flushed so that the line shows before the long measuring, even when stdout is a buffered
    // pipe.
    std::fflush(stdout);
    const auto measure = [](int order, bool forward) {
        const auto start = std::chrono::steady_clock::now();
        const bool learnt = engine::LearnTransformWisdom(order, forward);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("  %s 2^%d: %s (%.1f s)\n", forward ? "forward" : "inverse", order,
                    learnt ? "measured" : "not available", seconds);
        std::fflush(stdout);
        return learnt;
    };
    // The default block order's transform, and the band sizes of every
    // factor, 2^23 / 1 down to 2^23 / 131072 (which every order's bands are).
    const engine::BlockGeometry geometry = engine::BlockGeometryOf(engine::kDefaultBlockOrder);
    bool learnt = measure(geometry.order, true);
    // The call stands left of && so that every size is measured and reported even after one has
    // failed; d runs 1, 2, 4 and so on.
    for (int32_t d = 1; d <= geometry.maxDecimation; d *= 2) learnt = measure(geometry.BandOrder(d), false) && learnt;
    // One failed size is enough to end the run, before a staged file is created.
    if (!learnt)
        throw RunError(std::string("this build's FFT backend (") + engine::TransformBackendName() + ") keeps no wisdom");
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    if (error) throw RunError("cannot write " + path + " (" + error.message() + ")");
    StagedFile staged(path);
    struct stat written {};
    // The export goes by name but the size comes from the open descriptor, so the export must fill
    // that same file, not replace it. The order matters too: fstat runs after the export, when the
    // size is final.
    if (!engine::ExportTransformWisdom(staged.temporaryPath()) || ::fstat(staged.descriptor(), &written) != 0)
        throw RunError("cannot write " + path);
    staged.Expect(written.st_size);
    PublishAll({&staged});
    std::printf("Saved to %s; later runs load it at start.\n", path.c_str());
    return 0;
}

}  // namespace tessaleon::files
