/*
 * Checks the dictation history, one JSON file with the recordings in a directory beside it, and
 * the writing of the WAV files. Tests put entries in place through save_history or as raw text,
 * run an operation, and compare both the file and the recordings on disk. The file holds the
 * oldest entry first, while listings come newest first. A file that cannot be understood loads as
 * an empty list, so much of the code here makes sure that its content still survives: it is left
 * alone, or kept under another name before a new history is written.
 */
#include "history/history.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <set>
#include <thread>

#include "history/wav.h"
#include "support/test_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

class HistoryTest : public test::IsolatedTest {
 protected:
  fs::path data() const { return home() / ".local/share/tellanvoss"; }
  fs::path audio() const { return data() / "audio"; }
  fs::path file() const { return data() / "history.json"; }

  // Goes round save_history so that the text can be faulty. The directory has to be made first,
  // because nothing else has created it at this point.
  void write_file(const std::string& text) {
    fs::create_directories(data());
    test::spit(file(), text);
  }
  // A stored entry with id n and a WAV on disk.
  Entry stored(uint64_t n, EntryStatus status, const std::string& text, bool with_wav = true) {
    // The new entry already names its recording, id plus .wav, so with_wav false gives an entry
    // whose file is missing. The four bytes are no real sound; the tests that use them ask whether
    // the file exists.
    Entry e = new_entry(n);
    e.status = status;
    e.text = text;
    if (with_wav) test::spit(audio_file_path(*e.audio), "RIFF");
    return e;
  }
};

TEST_F(HistoryTest, FirstRecordingCreatesDirectoriesAndOneEntry) {
  // Makes sure that the directories really come from add_entry and not from the fixture.
  ASSERT_FALSE(fs::exists(data()));
  const Entry added = add_entry(new_entry(1700000000123));
  EXPECT_EQ(added.id, "1700000000123");
  // Fields without a value, here error and delivered, are left out and not written as null. The
  // text ends at the bracket, without a newline.
  EXPECT_EQ(test::slurp(file()),
            "[\n"
            "  {\n"
            "    \"id\": \"1700000000123\",\n"
            "    \"atMs\": 1700000000123,\n"
            "    \"status\": \"recording\",\n"
            "    \"seconds\": 0,\n"
            "    \"text\": \"\",\n"
            "    \"audio\": \"1700000000123.wav\",\n"
            "    \"hasAudio\": false\n"
            "  }\n"
            "]");
  EXPECT_EQ(test::temporaries_beside(file()), std::vector<std::string>{});
}

TEST_F(HistoryTest, ExactFormWithOptionalFieldsAndEmptyList) {
  Entry a = new_entry(1);
  a.status = EntryStatus::Done;
  a.seconds = 3;
  a.text = "say \"hi\"\n";
  a.delivered = "pasted";
  // An entry without a recording has no audio member at all in the text below.
  a.audio.reset();
  Entry b = new_entry(2);
  b.status = EntryStatus::Failed;
  b.error = "boom";
  ASSERT_TRUE(save_history({a, b}).ok());
  EXPECT_EQ(test::slurp(file()),
            "[\n"
            "  {\n"
            "    \"id\": \"1\",\n"
            "    \"atMs\": 1,\n"
            "    \"status\": \"done\",\n"
            "    \"seconds\": 3,\n"
            "    \"text\": \"say \\\"hi\\\"\\n\",\n"
            "    \"delivered\": \"pasted\",\n"
            "    \"hasAudio\": false\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"2\",\n"
            "    \"atMs\": 2,\n"
            "    \"status\": \"failed\",\n"
            "    \"seconds\": 0,\n"
            "    \"text\": \"\",\n"
            "    \"error\": \"boom\",\n"
            "    \"audio\": \"2.wav\",\n"
            "    \"hasAudio\": false\n"
            "  }\n"
            "]");
  // Reading gives back equal entries, including the quotes and the newline that were escaped in
  // the file.
  EXPECT_EQ(load_history(), (std::vector<Entry>{a, b}));
  ASSERT_TRUE(save_history({}).ok());
  EXPECT_EQ(test::slurp(file()), "[]");
}

// A file is taken whole or not at all. Unknown members are ignored even when repeated, but a
// repeated known one is an error. Null is fine for error and audio, not for text or hasAudio.
// Numbers must be plain integers from 0 to the top of 64 bits, so 1.0, -1 and 1e2 fail. An entry
// may also be an array of its fields in order: three are enough, one is missing in the row with
// two, and ten are too many.
TEST_F(HistoryTest, ReadingTable) {
  struct Case {
    std::string text;
    size_t entries;  // 0 with a non-empty list means the file is rejected
  } cases[] = {
      {"[]", 0},
      {" [ ] \n", 0},
      {R"([{"id":"1","atMs":1,"status":"done"}])", 1},
      {R"([{"id":"1","atMs":1,"status":{"failed":null},"error":null,"audio":null}])", 1},
      {R"([{"id":"1","atMs":1,"status":"done","other":{"x":[1,2]},"other":3}])", 1},
      {R"([["1", 1, "done"], ["2", 2, "failed", 4, "t", "e", "copied", "2.wav", true]])", 2},
      {R"([{"id":"1","atMs":18446744073709551615,"status":"interrupted"}])", 1},
      // One faulty entry hides them all.
      {R"([{"id":"1","atMs":1,"status":"done"},{"id":"2","atMs":2,"status":"done","text":null}])",
       0},
      {R"([{"id":"1","atMs":1,"status":"Done"}])", 0},
      {R"([{"id":"1","status":"done"}])", 0},
      {R"([{"atMs":1,"status":"done"}])", 0},
      {R"([{"id":"1","atMs":1}])", 0},
      {R"([{"id":1,"atMs":1,"status":"done"}])", 0},
      {R"([{"id":"1","atMs":1.0,"status":"done"}])", 0},
      {R"([{"id":"1","atMs":-1,"status":"done"}])", 0},
      {R"([{"id":"1","atMs":1,"status":"done","seconds":1e2}])", 0},
      {R"([{"id":"1","atMs":1,"status":"done","hasAudio":null}])", 0},
      {R"([{"id":"1","atMs":1,"status":"done","id":"2"}])", 0},
      {R"([["1", 1]])", 0},
      {R"([["1", 1, "done", 0, "", null, null, null, false, 10]])", 0},
      {R"([7])", 0},
      {R"({"id":"1"})", 0},
      {R"([{"id":"1","atMs":1,"status":"done"}],)", 0},
      {"\xEF\xBB\xBF[]", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    // An empty history and a rejected one look the same here; the tests on rejected files further
    // down tell them apart.
    EXPECT_EQ(load_history().size(), c.entries) << c.text;
  }
}

TEST_F(HistoryTest, ExtraMembersAreNotWrittenBackButStoredHasAudioIs) {
  // The update reads the entry into an Entry and writes that out again, so members it has no place
  // for are lost. hasAudio keeps its stored value, although there is no recording on disk.
  write_file(R"([{"id":"5","atMs":5,"status":"done","extra":1,"hasAudio":true}])");
  ASSERT_TRUE(update_entry("5", [](Entry& e) { e.text = "x"; }).ok());
  const std::string text = test::slurp(file());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\"hasAudio\": true"), std::string::npos);
}

TEST_F(HistoryTest, RetentionDropsTheOldestBeyondAHundred) {
  std::vector<Entry> list;
  // Failed entries are used because their recordings are not subject to the rule for done ones,
  // which the next test covers. What disappears here does so because of the count alone.
  for (uint64_t i = 1; i <= 100; ++i) list.push_back(stored(i, EntryStatus::Failed, ""));
  ASSERT_TRUE(save_history(list).ok());
  // The 101st entry pushes out the first one, together with its recording.
  add_entry(new_entry(1000));
  const auto after = load_history();
  ASSERT_EQ(after.size(), 100u);
  EXPECT_EQ(after.front().id, "2");
  EXPECT_EQ(after.back().id, "1000");
  EXPECT_FALSE(fs::exists(audio() / "1.wav"));
  EXPECT_TRUE(fs::exists(audio() / "2.wav"));
}

TEST_F(HistoryTest, RetentionKeepsRecordingsOfTheNewestDoneEntriesOnly) {
  std::vector<Entry> list;
  // All of these are done and have a text, so nothing speaks for keeping an old recording except
  // its place among the newest.
  for (uint64_t i = 1; i <= 100; ++i) list.push_back(stored(i, EntryStatus::Done, "text"));
  ASSERT_TRUE(save_history(list).ok());
  add_entry(new_entry(1000));
  const auto after = load_history();
  ASSERT_EQ(after.size(), 100u);
  EXPECT_EQ(after.front().id, "2");
  for (size_t i = 0; i < 99; ++i) {
    // The new entry takes one of 25 places. After entry 1 is dropped, index 0 is id 2, so indexes
    // 75 to 98, the ids 77 to 100, keep their sound. The older ones stay in the list but lose both
    // the file and its name.
    const bool keeps = i >= 75;  // the 24 newest of the old entries
    EXPECT_EQ(after[i].audio.has_value(), keeps) << after[i].id;
    EXPECT_EQ(fs::exists(audio() / (after[i].id + ".wav")), keeps) << after[i].id;
  }
  // The new entry is still recording and has no file yet; its name must survive all the same.
  EXPECT_EQ(after.back().audio, "1000.wav");
}

TEST_F(HistoryTest, RetryableEntriesKeepTheirRecordings) {
  // Three entries a user may want to transcribe again: done but without words, failed although it
  // has an old text, and interrupted.
  std::vector<Entry> list = {stored(1, EntryStatus::Done, ""), stored(2, EntryStatus::Failed, "x"),
                             stored(3, EntryStatus::Interrupted, "")};
  ASSERT_TRUE(save_history(list).ok());
  // Fifty later entries are far more than the 25 that keep their sound, yet with 53 in total none
  // is dropped for the count.
  for (uint64_t i = 10; i < 60; ++i) add_entry(stored(i, EntryStatus::Done, "t", false));
  const auto after = load_history();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(after[i].audio.has_value());
    EXPECT_TRUE(fs::exists(audio() / (after[i].id + ".wav")));
  }
}

// The id is the clock's reading unless an entry has it already, then the
// next free number; atMs is always the reading, and the default audio name
// follows the id.
TEST_F(HistoryTest, NewIdsAreFreeAndAtMsIsTheClock) {
  struct Step {
    uint64_t clock;
    std::string id;
  };
  // Counting on wraps at the top of the range. In the last case 18446744073709551614 and the
  // number after it are taken, so the next free one is 0; the reading after that finds its own
  // number and 0 taken and gets 1. In the second case the clock steps back to a number nobody has,
  // which is used although it is lower than the older ids.
  struct Case {
    const char* name;
    std::vector<std::string> stored_ids;
    std::vector<Step> starts;
  } cases[] = {
      {"two starts in one millisecond", {}, {{5000, "5000"}, {5000, "5001"}, {5001, "5002"}}},
      {"clock stepped back onto older entries",
       {"2000000000000", "2000000000001"},
       {{2000000000000, "2000000000002"}, {1700000000000, "1700000000000"}}},
      {"ids near the top of the 64-bit range",
       {"18446744073709551614", "18446744073709551615"},
       {{1700000000000, "1700000000000"},
        {1700000000000, "1700000000001"},
        {18446744073709551614u, "0"},
        {18446744073709551615u, "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entry> stored;
    for (const auto& id : c.stored_ids) {
      Entry e = new_entry(std::stoull(id));
      e.status = EntryStatus::Done;
      stored.push_back(e);
    }
    // Saving replaces the whole list, so each case starts without the entries of the one before.
    ASSERT_TRUE(save_history(stored).ok());
    for (const auto& step : c.starts) {
      const Entry added = add_entry(new_entry(step.clock));
      EXPECT_EQ(added.id, step.id);
      EXPECT_EQ(added.atMs, step.clock);
      EXPECT_EQ(added.audio, step.id + ".wav");
      // A new entry goes to the end of the list even when its id is lower than those already
      // there.
      EXPECT_EQ(load_history().back(), added);
    }
    std::set<std::string> ids;
    for (const auto& e : load_history()) ids.insert(e.id);
    // The set drops duplicates, so equal sizes mean that no id was given twice.
    EXPECT_EQ(ids.size(), c.stored_ids.size() + c.starts.size());
  }
}

// A name from the file could lead out of the audio directory, and recordings get deleted by name.
// These names have to be treated as if there were no recording, both when looking for the sound
// and when removing it.
TEST_F(HistoryTest, AudioNamesThatAreNotPlainFileNamesCountAsAbsent) {
  const fs::path outside = root() / "precious";
  test::spit(outside, "keep me");
  fs::create_directories(audio());
  // Reachable through the last name in the list, one level above the recordings.
  test::spit(data() / "history.json.wav", "keep me too");
  const std::string names[] = {"../../../../precious", outside.string(), "", ".", "..",
                               "../history.json.wav"};
  std::vector<Entry> list;
  for (size_t i = 0; i < std::size(names); ++i) {
    Entry e = new_entry(i + 1);
    // This status makes recovery look at each of the entries.
    e.status = EntryStatus::Recording;
    e.audio = names[i];
    list.push_back(e);
  }
  ASSERT_TRUE(save_history(list).ok());
  for (const auto& e : list_entries_with_audio_flag()) EXPECT_FALSE(e.hasAudio) << *e.audio;
  // The entries still count as interrupted, but the message is the one for a recording that is
  // lost.
  EXPECT_EQ(recover_interrupted(), std::size(names));
  for (const auto& e : load_history()) {
    EXPECT_EQ(e.error, "interrupted \u2014 the app stopped before this finished");
  }
  ASSERT_TRUE(delete_entry("1").ok());
  ASSERT_TRUE(clear_history().ok());
  // Deleting one entry and clearing the rest have both been through these names by now.
  EXPECT_EQ(test::slurp(outside), "keep me");
  EXPECT_EQ(test::slurp(data() / "history.json.wav"), "keep me too");
}

// The entries cover the ways recovery can end: raw sound that is too short, raw sound long enough
// to rebuild from, a WAV already there, no recording named, and an entry that was finished and
// must not be touched.
TEST_F(HistoryTest, RecoveryRebuildsTheWavOnlyFromALongEnoughRawFile) {
  Entry short_raw = new_entry(1);
  Entry long_raw = new_entry(2);
  Entry has_wav = stored(3, EntryStatus::Transcribing, "");
  Entry no_audio = new_entry(4);
  no_audio.audio.reset();
  Entry finished = stored(5, EntryStatus::Done, "keep");
  // 16000 bytes, half a second of sound, are not enough; one byte more is.
  test::spit(audio_file_path("1.raw"), std::string(16000, 'a'));
  test::spit(audio_file_path("2.raw"), std::string(16001, 'b'));
  test::spit(audio_file_path("3.raw"), "leftover");
  ASSERT_TRUE(save_history({short_raw, long_raw, has_wav, no_audio, finished}).ok());

  testing::internal::CaptureStderr();
  // The count includes the entries whose sound is lost; the finished one is left out.
  EXPECT_EQ(recover_interrupted(), 4u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tellanvoss] 4 interrupted recording(s) kept for retry\n");

  const auto after = load_history();
  const std::string recovered =
      "interrupted \u2014 the recording was recovered, press Transcribe again";
  const std::string lost = "interrupted \u2014 the app stopped before this finished";
  EXPECT_EQ(after[0].error, lost);
  EXPECT_FALSE(fs::exists(audio() / "1.wav"));
  // Raw sound that was not turned into a WAV stays on disk.
  EXPECT_TRUE(fs::exists(audio() / "1.raw"));
  EXPECT_EQ(after[1].error, recovered);
  // The raw bytes plus the 44 of the header, with no padding for the odd length.
  EXPECT_EQ(fs::file_size(audio() / "2.wav"), 16001u + 44);
  // Once the WAV holds the sound, the raw file is removed.
  EXPECT_FALSE(fs::exists(audio() / "2.raw"));
  EXPECT_EQ(after[2].error, recovered);
  EXPECT_TRUE(fs::exists(audio() / "3.raw"));  // a leftover beside a WAV is left alone
  EXPECT_EQ(after[3].error, lost);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(after[i].status, EntryStatus::Interrupted);
  EXPECT_EQ(after[4], finished);
}

TEST_F(HistoryTest, RecoveryWithNothingToDoWritesAndLogsNothing) {
  Entry done = stored(1, EntryStatus::Done, "t");
  ASSERT_TRUE(save_history({done}).ok());
  // The content would be the same after a needless rewrite, so the time of the last write is
  // compared instead.
  const auto before = fs::last_write_time(file());
  testing::internal::CaptureStderr();
  EXPECT_EQ(recover_interrupted(), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(fs::last_write_time(file()), before);
}

TEST_F(HistoryTest, DeleteAndClear) {
  ASSERT_TRUE(save_history({stored(1, EntryStatus::Done, "a"), stored(2, EntryStatus::Failed, ""),
                            stored(3, EntryStatus::Done, "c")})
                  .ok());
  ASSERT_TRUE(delete_entry("2").ok());
  EXPECT_FALSE(fs::exists(audio() / "2.wav"));
  auto list = load_history();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "1");
  EXPECT_EQ(list[1].id, "3");

  const std::string before = test::slurp(file());
  // Deleting an id that does not exist is a success and leaves the file as it is.
  ASSERT_TRUE(delete_entry("no-such-id").ok());
  EXPECT_EQ(test::slurp(file()), before);

  // Two files that no entry names. Clearing removes the recordings of the listed entries and
  // leaves other files in the directory alone.
  test::spit(audio() / "9.raw", "raw");
  test::spit(audio() / "unnamed.wav", "wav");
  ASSERT_TRUE(clear_history().ok());
  EXPECT_EQ(test::slurp(file()), "[]");
  EXPECT_FALSE(fs::exists(audio() / "1.wav"));
  EXPECT_TRUE(fs::exists(audio() / "9.raw"));
  EXPECT_TRUE(fs::exists(audio() / "unnamed.wav"));
}

TEST_F(HistoryTest, UpdateOfAnUnknownIdWritesNothing) {
  auto result = update_entry("42", [](Entry& e) { e.text = "x"; });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no such entry: 42");
  // There was no history before, and the failed update must not create one.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(HistoryTest, ListingIsNewestFirstWithHasAudioRecomputed) {
  // The flag of this entry is stored as false although its WAV exists; the second is stored as
  // true and then loses its file. Both must come out corrected in the listing, while the file
  // keeps what was stored.
  Entry kept = stored(1, EntryStatus::Done, "a");
  Entry removed = stored(2, EntryStatus::Done, "b");
  removed.hasAudio = true;
  ASSERT_TRUE(save_history({kept, removed}).ok());
  fs::remove(audio() / "2.wav");
  const auto list = list_entries_with_audio_flag();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "2");
  EXPECT_FALSE(list[0].hasAudio);
  EXPECT_TRUE(list[1].hasAudio);
  EXPECT_TRUE(get_history_entry("1")->hasAudio);
  EXPECT_FALSE(get_history_entry("3").has_value());
  // The recomputed flag is not written back.
  EXPECT_EQ(test::slurp(file()).find("\"hasAudio\": true"),
            test::slurp(file()).rfind("\"hasAudio\": true"));
}

TEST_F(HistoryTest, ARejectedFileIsNeverReplacedBySideEffects) {
  const std::string bad = R"([{"id":"1","atMs":1,"status":"Done","text":"precious words"}])";
  // The capital letter in the status is enough to have the whole file rejected, although the words
  // in it are perfectly readable.
  write_file(bad);
  // The file loads as an empty list, so recovery finds nothing, the update finds no entry and the
  // delete has nothing to do. None of them may save that empty list over the file.
  EXPECT_EQ(recover_interrupted(), 0u);
  EXPECT_FALSE(update_entry("1", [](Entry&) {}).ok());
  EXPECT_TRUE(delete_entry("1").ok());
  EXPECT_EQ(test::slurp(file()), bad);

  // A new dictation keeps the old content aside and starts a new history.
  testing::internal::CaptureStderr();
  add_entry(new_entry(77));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("history.json could not be read; kept it as "), std::string::npos) << log;
  ASSERT_EQ(load_history().size(), 1u);
  // Exactly one copy must exist, and it must hold the old content unchanged.
  size_t aside = 0;
  for (const auto& f : fs::directory_iterator(data())) {
    if (f.path().filename().string().rfind("history.json.rejected-", 0) == 0) {
      EXPECT_EQ(test::slurp(f.path()), bad);
      ++aside;
    }
  }
  EXPECT_EQ(aside, 1u);

  // Only an explicit clear writes over a rejected file.
  write_file(bad);
  ASSERT_TRUE(clear_history().ok());
  EXPECT_EQ(test::slurp(file()), "[]");
}

// Two set asides within one millisecond: the second takes a name of its own.
TEST_F(HistoryTest, SettingAsideNeverRenamesOverAnEarlierRejectedFile) {
  // Earlier rejected files hold every name of the next three seconds. (On a
  // machine so slow that the set aside comes later, it takes a free name
  // without a suffix; that no earlier file is renamed over holds either way.)
  fs::create_directories(data());
  const std::string bad = "[not json";
  write_file(bad);
  const uint64_t first = wall_clock_ms();
  const uint64_t end = first + 3000;
  // One file for each millisecond from first up to but not including end, 3000 in all. Whatever
  // time the set aside reads within that span, its first choice of name is taken.
  for (uint64_t ms = first; ms < end; ++ms) {
    test::spit(data() / ("history.json.rejected-" + std::to_string(ms)), "earlier");
  }
  add_entry(new_entry(5));
  const uint64_t after = wall_clock_ms();
  size_t earlier = 0;
  std::vector<std::string> kept;
  for (const auto& f : fs::directory_iterator(data())) {
    const std::string name = f.path().filename().string();
    if (name.rfind("history.json.rejected-", 0) != 0) continue;
    const std::string body = test::slurp(f.path());
    // The content tells the files apart: those made above say earlier, the one set aside holds the
    // rejected text.
    if (body == "earlier") ++earlier;
    if (body == bad) kept.push_back(name);
  }
  EXPECT_EQ(earlier, end - first);
  ASSERT_EQ(kept.size(), 1u);
  // While the clock is still inside the span, the plain name was taken, so the file must carry the
  // suffix -1. The check is left out when the machine was too slow for that to be certain.
  if (after < end) {
    EXPECT_EQ(kept[0].substr(kept[0].size() - 2), "-1") << kept[0];
  }
  EXPECT_EQ(load_history().size(), 1u);
}

// Runs `body` in a child process in which every renameat2 fails with
// EINVAL, as RENAME_NOREPLACE does on a file system that lacks it. Gives
// what the body reported: empty when all it checked held.
std::string without_rename_noreplace(const std::function<std::string()>& body) {
  // The result comes back as text through this pipe. A test assertion that fails in the child
  // would not be counted in the parent, so the body returns its complaint.
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  // A seccomp filter cannot be taken off again, so it goes into a child and the other tests keep a
  // working renameat2.
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  // The child leaves through _exit, so that neither the exit handlers nor the output buffers
  // copied from the parent are run a second time.
  if (pid == 0) {
    ::close(report[0]);
    // The first jump skips the allow that follows when the architecture is x86-64; on another one
    // all calls pass, since call numbers differ. The second jump goes on to the EINVAL answer for
    // renameat2 and skips it for other calls. Adding a statement means counting the jump distances
    // again.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    std::string out;
    // Without the first setting a process that lacks privileges may not install a filter, so the
    // order matters. If either step fails, the body is not run, because it would then test the
    // ordinary rename.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      out = "no seccomp filter";
    } else {
      out = body();
    }
    (void)!::write(report[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string out;
  char buf[4096];
  // Ends when the last write end is closed. That is why the parent has just closed its own;
  // otherwise it would wait for itself.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that crashed may have reported nothing, which would read as success. The added text
  // turns that into a failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (the child did not finish)";
  return out;
}

// An unreadable history.json is never written over, also where it cannot be
// renamed aside: it is copied aside instead, and one that cannot even be
// read (here a FIFO) stays as it is: the clear is refused with its reason,
// and a new dictation is not added to it.
TEST_F(HistoryTest, AnUnreadableHistoryIsNeverWrittenOverWhereRenamingAsideFails) {
  const std::string bad = R"([{"id":"1","atMs":1,"status":"Done","text":"precious words"}])";
  // Returns the contents and not the names, which depend on the clock.
  const auto rejected_copies = [&] {
    std::vector<std::string> bodies;
    for (const auto& f : fs::directory_iterator(data())) {
      if (f.path().filename().string().rfind("history.json.rejected-", 0) == 0) {
        bodies.push_back(test::slurp(f.path()));
      }
    }
    return bodies;
  };
  const auto is_fifo = [&] {
    struct stat st {};
    // lstat looks at the file without opening it; opening a FIFO for reading would block until
    // someone writes.
    return ::lstat(file().c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  };

  write_file(bad);
  EXPECT_EQ(without_rename_noreplace([&]() -> std::string {
              auto cleared = clear_history();
              if (!cleared) return "clear: " + cleared.error();
              return test::slurp(file()) == "[]" ? "" : "not cleared";
            }),
            "");
  // The clear went through, and the old content now lies beside the new history.
  EXPECT_EQ(rejected_copies(), std::vector<std::string>{bad});

  write_file(bad);
  EXPECT_EQ(without_rename_noreplace([&]() -> std::string {
              add_entry(new_entry(7));
              return load_history().size() == 1 ? "" : "the new entry is missing";
            }),
            "");
  // The second set aside made a copy of its own and did not replace the first.
  EXPECT_EQ(rejected_copies(), (std::vector<std::string>{bad, bad}));

  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // The capture redirects the descriptor itself, which the forked child inherits, so its log lines
  // are caught here too.
  testing::internal::CaptureStderr();
  EXPECT_EQ(without_rename_noreplace([&]() -> std::string {
              auto cleared = clear_history();
              if (cleared) return "cleared over it";
              if (cleared.error() != "set aside unreadable history.json: not a regular file") {
                return "clear: " + cleared.error();
              }
              // The new dictation has to cope with the FIFO as well; that it was not added is
              // checked through the log line.
              add_entry(new_entry(8));
              return "";
            }),
            "");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(is_fifo());
  // Still the two copies from before: nothing was made out of the FIFO.
  EXPECT_EQ(rejected_copies().size(), 2u);
  EXPECT_NE(log.find("[tellanvoss] set aside unreadable history.json: not a regular file; the new "
                     "dictation is not added to the history"),
            std::string::npos)
      << log;
}

TEST_F(HistoryTest, SaveErrorsNameWhatFailed) {
  {
    // Two entries take more than 100 bytes, so the write fails with EFBIG, 27. The limit ends with
    // the block.
    test::FileSizeLimit limit(100);
    auto write = save_history({new_entry(1), new_entry(2)});
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error(), "write history: File too large (os error 27)");
  }
  {
    // Even an empty history is the two bytes [], one more than allowed.
    test::FileSizeLimit limit(1);
    EXPECT_EQ(clear_history().error(), "write history: File too large (os error 27)");
  }
  // Neither a partly written history nor a temporary file may remain after the failures.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(test::temporaries_beside(file()), std::vector<std::string>{});
  // With a directory in the place of history.json the writing itself succeeds and the final
  // replacement fails, which gives the error its other prefix.
  fs::create_directories(file() / "x");
  auto commit = save_history({});
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error().rfind("commit history: ", 0), 0u) << commit.error();
}

// Adding an entry reads the whole list and writes it back, so two threads that overlapped would
// lose one of the entries. With 80 in total the limit of 100 is not reached, and a missing entry
// cannot be blamed on retention.
TEST_F(HistoryTest, ConcurrentChangesLoseNoEntry) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // A thread gives the same clock reading ten times, and the readings of neighbouring threads
      // are one apart, so nearly each addition has to look for a free id while the others do the
      // same.
      for (int i = 0; i < 10; ++i) add_entry(new_entry(1000 + static_cast<uint64_t>(t)));
    });
  }
  for (auto& th : threads) th.join();
  const auto list = load_history();
  ASSERT_EQ(list.size(), 80u);
  std::set<std::string> ids;
  for (const auto& e : list) ids.insert(e.id);
  EXPECT_EQ(ids.size(), 80u);
}

TEST_F(HistoryTest, OneSecondWavReadByAnIndependentReader) {
  std::string samples(32000, '\0');
  // A pattern that changes from byte to byte shows samples that are shifted or swapped, which
  // silence would hide.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<char>(i * 7);
  const fs::path wav = root() / "one.wav";
  ASSERT_TRUE(write_wav_file(wav, samples).ok());
  EXPECT_EQ(fs::file_size(wav), 32044u);
  const std::string bytes = test::slurp(wav);
  // Reads four bytes with the lowest first, as WAV stores its numbers, by starting from the
  // highest.
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  // The length at offset 4 leaves out the first 8 bytes of the file: 32044 - 8 = 32036. The one at
  // 40 counts the samples alone.
  EXPECT_EQ(u32(4), 32036u);
  EXPECT_EQ(u32(40), 32000u);
  EXPECT_EQ(bytes.substr(44), samples);
  // Python's wave module judges the header without help from our own code: one channel, two bytes
  // a sample, 16000 Hz, 16000 frames, not compressed.
  const auto py = test::run_command(
      "/usr/bin/python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
      "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), "
      "w.getcomptype())\" " +
      wav.string());
  EXPECT_EQ(py.exit_code, 0) << py.output;
  EXPECT_EQ(py.output, "1 2 16000 16000 NONE\n");
}

TEST_F(HistoryTest, AWavThatCannotBeWrittenWholeLeavesTheFileAsItWas) {
  // A recording already there stays whole, and an absent one stays absent:
  // never a file with part of the samples behind a header that claims all.
  const fs::path kept = root() / "kept.wav";
  ASSERT_TRUE(write_wav_file(kept, std::string(100, 'k')).ok());
  const std::string before = test::slurp(kept);
  {
    // The limit lets the first 4096 of 64044 bytes through, so the write breaks off in the middle
    // and not at its start.
    test::FileSizeLimit limit(4096);
    auto failed = write_wav_file(kept, std::string(64000, 'n'));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "write wav: File too large (os error 27)");
    EXPECT_FALSE(write_wav_file(root() / "new.wav", std::string(64000, 'n')).ok());
  }
  EXPECT_EQ(test::slurp(kept), before);
  EXPECT_FALSE(fs::exists(root() / "new.wav"));
  EXPECT_EQ(test::temporaries_beside(kept), std::vector<std::string>{});
  EXPECT_EQ(test::temporaries_beside(root() / "new.wav"), std::vector<std::string>{});
}

TEST_F(HistoryTest, WavWriteErrorsAndOddLengths) {
  // The missing parent directories are not created; the caller gets the system's error.
  auto failed = write_wav_file(root() / "no/such/dir/x.wav", "ab");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "write wav: No such file or directory (os error 2)");
  ASSERT_TRUE(write_wav_file(root() / "odd.wav", "abc").ok());
  EXPECT_EQ(fs::file_size(root() / "odd.wav"), 47u);  // no pad byte
  // This is 2^32 + 5, so 5 remains as the length of the samples, and the length at offset 4
  // becomes 5 + 36 = 41.
  const auto header = wav_header(uint64_t{1} << 32 | 5);
  EXPECT_EQ(header[40], 5);  // lengths are taken modulo 2^32
  EXPECT_EQ(header[4], 41);
}

}  // namespace
}  // namespace tv
