// History entries as tests plant them.
#pragma once

#include <string>

#include "history/history.h"

namespace tv::test {

// A finished entry with its transcript and a length of 2 s; its id is its
// time in milliseconds, as the program makes them. No recording is named.
inline Entry done_entry(const std::string& id, const std::string& text) {
  Entry e;
  e.id = id;
  e.atMs = std::stoull(id);
  e.status = EntryStatus::Done;
  e.seconds = 2;
  e.text = text;
  return e;
}

}  // namespace tv::test
