// Lending the small reader's engines to reading threads.
#include "engine_pool.hpp"

#include <algorithm>
#include <thread>

namespace zimra_ocr {

EnginePool::EnginePool(size_t bound) : bound_(std::max<size_t>(bound, 1)) {}

EnginePool::Lease EnginePool::take(const std::string &language) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The most recently used engine of the language first: its memory
        // is the likeliest to still be in cache.
        auto loaded = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto &engine) {
            return engine->language == language;
        });
        if (loaded != idle_.rend()) {
            std::unique_ptr<TesseractEngine> engine = std::move(*loaded);
            idle_.erase(std::next(loaded).base());
            return Lease(*this, std::move(engine));
        }
        // A new engine before reloading an idle one: a caller alternating
        // languages keeps an engine per language instead of reloading one
        // at every read.
        if (alive_ < bound_) {
            ++alive_;
            return Lease(*this, std::make_unique<TesseractEngine>());
        }
        if (!idle_.empty()) {
            std::unique_ptr<TesseractEngine> engine = std::move(idle_.front());
            idle_.erase(idle_.begin());
            return Lease(*this, std::move(engine));
        }
        returned_.wait(lock);
    }
}

void EnginePool::give_back(std::unique_ptr<TesseractEngine> engine) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (engine->api) {
            idle_.push_back(std::move(engine));
        } else {
            --alive_;
        }
    }
    returned_.notify_one();
    // A dropped engine is freed here, outside the lock.
}

size_t EnginePool::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return alive_;
}

} // namespace zimra_ocr
