/*
 * Picture work is split here with TBB parallel_for, each run inside Cores::execute. rows() and
 * run() use a simple partitioner, so their tiles are cut the same however busy the workers are.
 * bands() cuts fixed bands by index instead. runRows() applies the same chain serially, on the
 * calling thread, in spans of at most tileColumns pixels.
 */
#include "Adapters/Concurrency/Tiles.hpp"

#include "Adapters/Concurrency/Cores.hpp"

#include <algorithm>

#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace korvel::Tiles {

namespace {
constexpr int bandRows = 32;
constexpr int tileColumns = 256;
// Tiles cut the same way however many workers are free: a span's pixels
// then take the same arithmetic on every run, so a window's bytes never
// follow the machine's load.
tbb::simple_partitioner fixedTiles() { return {}; }
} // namespace

void rows(int from, int to, const std::function<void(int, int)>& body) {
    if (from >= to) return;
    Cores::execute([&] {
        // The simple partitioner halves the range until a piece is at most bandRows long: 100 rows
        // become four bands of 25.
        tbb::parallel_for(tbb::blocked_range<int>(from, to, bandRows),
                          [&](const tbb::blocked_range<int>& r) { body(r.begin(), r.end()); }, fixedTiles());
    });
}

void bands(int from, int to, int height, const std::function<void(int, int)>& body) {
    if (from >= to) return;
    // Clamped so a zero or negative height can't divide by zero.
    height = std::max(height, 1);
    // Ceiling division: rows 0 to 100 in bands of 32 give count 4, that is [0,32), [32,64),
    // [64,96) and [96,100).
    const int count = (to - from + height - 1) / height;
    Cores::execute([&] {
        tbb::parallel_for(0, count, [&](int b) { body(from + b * height, std::min(to, from + (b + 1) * height)); });
    });
}

void run(RGBAImage& image, const PixelChain& chain, PixelDomain out) {
    // An empty chain changes nothing when the image should stay in the working space, so the pass
    // is skipped.
    if ((chain.empty() && out == PixelDomain::linearPremultiplied) || image.empty()) return;
    Cores::execute([&] {
        // Tiles are at most 16 rows by tileColumns columns.
        tbb::parallel_for(tbb::blocked_range2d<int>(0, image.height, 16, 0, image.width, tileColumns),
                          [&](const tbb::blocked_range2d<int>& r) {
                              int n = r.cols().end() - r.cols().begin();
                              for (int y = r.rows().begin(); y < r.rows().end(); ++y) {
                                  // Each pixel is 4 floats; the chain is given canvas coordinates,
                                  // the image's x and y offsets added to the tile's.
                                  float* p = image.row(y) + static_cast<size_t>(r.cols().begin()) * 4;
                                  chain.run(p, n, image.x + r.cols().begin(), image.y + y, out);
                              }
                          },
                          fixedTiles());
    });
}

void runRows(RGBAImage& image, const PixelChain& chain, int from, int to, PixelDomain out, PixelDomain in) {
    if ((chain.empty() && out == in) || image.empty()) return;
    // from and to are canvas rows, clipped to the rows the image covers; image.row takes the row
    // relative to the image.
    for (int y = std::max(from, image.y); y < std::min(to, image.y + image.height); ++y) {
        float* row = image.row(y - image.y);
        // A width of 600 gives spans of 256, 256 and 88 pixels.
        for (int x = 0; x < image.width; x += tileColumns) {
            chain.run(row + static_cast<size_t>(x) * 4, std::min(tileColumns, image.width - x), image.x + x, y, out, in);
        }
    }
}

} // namespace korvel::Tiles
