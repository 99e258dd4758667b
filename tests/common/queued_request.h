#pragma once

// A transcription request that queues behind another for the model: the
// services check what they can before taking the model lock and look for a
// client that left once they hold it, and these tests hold the lock to see
// which happens where.

#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <utility>

#include "OstrelCore/HTTPMessage.h"

namespace ostrel::test {

// Runs `handle` on a thread of its own while the caller holds `lock`;
// `whileQueued(answer)` runs before the lock is released. The answer is "200",
// the handler error's status and message, "gone" for a client that left, or
// any other error's text. Whatever `handle` refers to must outlive the answer.
template <typename Handle, typename WhileQueued>
std::future<std::string> queuedBehind(std::mutex& lock, Handle handle, WhileQueued&& whileQueued) {
  std::future<std::string> answer;
  {
    std::lock_guard<std::mutex> busy(lock);
    answer = std::async(std::launch::async, [handle = std::move(handle)]() -> std::string {
      try {
        handle();
        return "200";
      } catch (const ostrel::HTTPHandlerError& e) {
        return std::to_string(e.status) + " " + e.message;
      } catch (const ostrel::ClientDisconnected&) {
        return "gone";
      } catch (const std::exception& e) {
        return e.what();
      }
    });
    whileQueued(answer);
  }
  return answer;
}

}  // namespace ostrel::test
