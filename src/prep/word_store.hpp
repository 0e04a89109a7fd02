// Room for the pixel words of every picture of a fit, kept until the fit is
// made. It comes from large blocks of memory that the system is asked to back
// with huge pages where it offers them: taking fresh memory 4 KiB at a time
// cost the fit about 5 ms of page faults for the 10.7 MB of words of a batch
// of 5.35 million pixels, where huge pages cost well under one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dorvex {

class WordStore {
 public:
  WordStore() = default;
  WordStore(const WordStore&) = delete;
  WordStore& operator=(const WordStore&) = delete;
  ~WordStore();

  // Room for `bytes` after the bytes kept so far, unset (std::bad_alloc if
  // the system gives no memory, as the standard containers do). The room
  // stays the next call's until keep() takes it.
  std::uint8_t* room(std::size_t bytes);
  // Keeps the `bytes` (at most those of the last room()) of the last room
  // until the store ends.
  void keep(std::size_t bytes);

 private:
  struct Block {
    void* mapping;        // as the system gave it
    std::size_t length;   // of the mapping
    std::uint8_t* start;  // aligned to a huge page
    std::size_t size;     // from start
    std::size_t used;     // bytes kept
  };
  std::vector<Block> blocks_;
  std::size_t last_room_ = 0;
};

}  // namespace dorvex
