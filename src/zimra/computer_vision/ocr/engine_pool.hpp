// The Tesseract engines of one small reader, lent to the threads that read
// through it.
//
// One engine recognises one image at a time, so a reader shared by threads
// keeps several. They are pooled rather than tied to threads: a thread that
// ends leaves nothing behind, threads that come and go (executor pools,
// short-lived workers) reuse the same engines, and their number never
// exceeds the bound, one per processor the process may run on, past which
// more engines would only share the same cores. A read beyond the bound
// waits for an engine to come back.
#pragma once

#include <tesseract/baseapi.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zimra_ocr {

struct TesseractEngine {
    // Null until a load succeeds.
    std::unique_ptr<tesseract::TessBaseAPI> api;
    // The language codes `api` was loaded for.
    std::string language;
};

class EnginePool {
public:
    explicit EnginePool(size_t bound);
    EnginePool(const EnginePool &) = delete;
    EnginePool &operator=(const EnginePool &) = delete;

    // An engine lent to one read; it goes back to the pool when the lease
    // ends, however the read ended.
    class Lease {
    public:
        Lease(EnginePool &pool, std::unique_ptr<TesseractEngine> engine)
            : pool_(&pool), engine_(std::move(engine)) {}
        Lease(Lease &&other) noexcept = default;
        Lease &operator=(Lease &&) = delete;
        ~Lease() {
            if (engine_) {
                pool_->give_back(std::move(engine_));
            }
        }
        TesseractEngine &operator*() const { return *engine_; }
        TesseractEngine *operator->() const { return engine_.get(); }

    private:
        EnginePool *pool_;
        std::unique_ptr<TesseractEngine> engine_;
    };

    // The engine a read in `language` should use: an idle one loaded for
    // that language; else a new, unloaded one while the pool holds fewer
    // than its bound; else the idle engine unused the longest, to be
    // reloaded; else the first to come back. Blocks: never call it while
    // holding the GIL, as a read that gives an engine back may need it.
    Lease take(const std::string &language);

    // Engines alive, lent or idle.
    size_t size() const;
    size_t bound() const { return bound_; }

private:
    // A new engine whose first load failed is dropped, freeing its place.
    void give_back(std::unique_ptr<TesseractEngine> engine);

    const size_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable returned_;
    // Idle engines, the longest unused first.
    std::vector<std::unique_ptr<TesseractEngine>> idle_;
    size_t alive_ = 0;
};

} // namespace zimra_ocr
