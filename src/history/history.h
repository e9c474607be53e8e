// The history store: history.json in the data directory, the audio
// directory with one WAV per entry, retention, recovery of interrupted
// recordings, deletion and clearing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tv {

enum class EntryStatus : uint8_t { Recording, Transcribing, Done, Failed, Interrupted };

std::string_view entry_status_name(EntryStatus status);

struct Entry {
  std::string id;
  uint64_t atMs = 0;
  EntryStatus status = EntryStatus::Recording;
  uint64_t seconds = 0;
  std::string text;
  std::optional<std::string> error;
  std::optional<std::string> delivered;
  std::optional<std::string> audio;
  bool hasAudio = false;

  bool operator==(const Entry&) const = default;
};

constexpr size_t kHistoryLimit = 100;
constexpr size_t kKeepRecordingsOfNewest = 25;
constexpr size_t kMinRecoverableRawBytes = 16001;

// Serialises every load-change-save of history.json within the process.
std::mutex& history_lock();

// The record as written in history.json and returned by commands.
ordered_json entry_to_json(const Entry& entry);
Result<Entry> entry_from_json(const json& value);
Result<std::vector<Entry>> entries_from_json(const json& value);

// The whole file text for a list (the exact form of history.json).
std::string history_text(const std::vector<Entry>& entries);
// Parses a file text; an error when the file would be rejected.
Result<std::vector<Entry>> parse_history(std::string_view text);

std::filesystem::path history_path();

// Readers (no lock). load_history never fails: a missing or rejected file
// reads as empty.
std::vector<Entry> load_history();
std::optional<Entry> get_history_entry(const std::string& id);
// Newest first, hasAudio recomputed; at most the newest `limit` of them.
std::vector<Entry> list_entries_with_audio_flag(size_t limit = SIZE_MAX);

Status save_history(const std::vector<Entry>& entries);

// name inside the audio directory; creates the data and audio directories.
std::filesystem::path audio_file_path(std::string_view name);

// The entry's recording, when `audio` is a plain file name (not empty, ".",
// "..", and without "/"): a value read from history.json never reaches
// outside the audio directory. Anything else counts as no recording.
std::optional<std::filesystem::path> entry_audio_path(const Entry& entry);
bool is_plain_file_name(std::string_view name);

// A new entry for a dictation starting at wall-clock ms (status recording,
// audio "<id>.wav").
Entry new_entry(uint64_t at_ms);
uint64_t wall_clock_ms();

// Adds the entry under the retention rules and returns it as stored. Its id
// is its atMs in decimal unless an entry already has that id; then it takes
// the next free number (and its default audio name follows), so that two
// entries never share one id or one WAV file. atMs is kept as given.
Entry add_entry(Entry entry);

Status update_entry(const std::string& id, const std::function<void(Entry&)>& change);
size_t recover_interrupted();
Status delete_entry(const std::string& id);
Status clear_history();

}  // namespace tv
