/*
 * Runs uploads one at a time, in the order queued, on a thread that lives as long as the object.
 * Drain marks go through the same queue, so a drain's callback is posted only after the uploads
 * queued before it have ended or been dropped. The mutex is not held during an upload, so callers
 * do not wait for the network.
 */
#include "server/http/upload_worker.h"

#include "net/http_client.h"

namespace qv {

UploadWorker::UploadWorker(MainLoopPoster& poster, double cap) : poster_(poster), cap_(cap) {
  worker_ = std::thread([this] { loop(); });
}

UploadWorker::~UploadWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cancel_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void UploadWorker::enqueue(ApiRequest request) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back({std::move(request), nullptr});
  }
  wake_.notify_all();
}

void UploadWorker::drain(std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back({std::nullopt, std::move(done)});
  }
  wake_.notify_all();
}

std::size_t UploadWorker::abandon() {
  std::lock_guard lock(mutex_);
  std::size_t dropped = 0;
  std::deque<Item> kept;
  // Only uploads are dropped; drain marks stay, in their order.
  for (auto& item : items_) {
    if (item.request) {
      ++dropped;
    } else {
      kept.push_back(std::move(item));
    }
  }
  items_ = std::move(kept);
  if (inFlight_) {
    cancel_ = true;
    ++dropped;
  }
  return dropped;
}

void UploadWorker::loop() {
  while (true) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !items_.empty(); });
      if (stopping_) return;
      item = std::move(items_.front());
      items_.pop_front();
      inFlight_ = item.request.has_value();
      // Clears a cancel meant for an earlier upload. The destructor's cancel is not lost here: it
      // sets stopping_ under the same lock, and that is checked above.
      if (inFlight_) cancel_ = false;
    }
    if (item.request) {
      // The HTTP client's blocking mode on this thread, which nothing else
      // waits on; the cap bounds the whole upload.
      item.request->totalCap = cap_;
      net::perform(*item.request, &cancel_);
      std::lock_guard lock(mutex_);
      inFlight_ = false;
    } else if (item.drained) {
      poster_.post(std::move(item.drained));
    }
  }
}

}  // namespace qv
