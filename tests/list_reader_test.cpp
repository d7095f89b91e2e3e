/*
 * Checks that a list read in pieces gives the same reads as a plain line loop over the whole text.
 * An in-memory model makes the expected reads, and two helpers drive the reader over a file on
 * disk, one chunk after chunk, the other by planning a range and then reading it. Both also join
 * the raw bytes, so a lost or repeated byte shows up apart from a wrong split. The remaining tests
 * change the file between planning and reading, or start from an empty or unreadable one.
 */
#include "input/list_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "run_binary.hpp"

namespace dmcheck {
namespace {

// What a loop of fgets(buffer, 1000, file) returns for content.
std::vector<std::string> fgets_reads(const std::string& content) {
  std::vector<std::string> reads;
  std::string current;
  for (char c : content) {
    current += c;
    // The limit counts the line feed. With 999-byte reads, 998 digits and "\n" are one read, but
    // 999 digits and "\n" are two, the second being "\n" alone.
    if (c == '\n' || current.size() == max_read_length) {
      reads.push_back(current);
      current.clear();
    }
  }
  // Text that ends in a line feed leaves nothing here, so no empty read follows it, and empty
  // content gives no reads at all.
  if (!current.empty()) reads.push_back(current);
  return reads;
}

// Appends to concatenated without clearing it, so callers pass an empty string.
std::vector<std::string> chunked_reads(const std::string& path, std::size_t target,
                                       std::string& concatenated) {
  list_reader reader(path);
  std::vector<std::string> reads;
  byte_buffer chunk;
  for (;;) {
    const chunk_end end = reader.next_chunk(chunk, target);
    // Taken before the end is looked at, because the last chunk can carry bytes too.
    concatenated.append(chunk.view());
    for_each_read(chunk.view(), [&](std::string_view read) {
      reads.emplace_back(read);
      return true;
    });
    if (end == chunk_end::last) return reads;
    EXPECT_EQ(end, chunk_end::more);
    // A failed chunk is reported by the check above and ends the loop here instead of being asked
    // for again.
    if (end != chunk_end::more) return reads;
  }
}

// The same through planned ranges, each read as a worker reads it.
std::vector<std::string> ranged_reads(const std::string& path, std::size_t target,
                                      std::string& concatenated) {
  list_reader reader(path);
  EXPECT_TRUE(reader.reads_ranges());
  std::vector<std::string> reads;
  list_range range;
  byte_buffer chunk;
  for (;;) {
    const chunk_end planned = reader.next_range(range, target);
    // concatenated holds all bytes read so far, so its size is where the next range has to begin:
    // no gap and no overlap.
    EXPECT_EQ(range.begin, concatenated.size());
    EXPECT_LE(range.end - range.begin, std::max(target, max_chunk_overshoot) + max_chunk_overshoot);
    std::string error;
    const chunk_end end = reader.read_range(range, chunk, error);
    // On a file that has not changed, reading a range must report the same end as planning it did.
    EXPECT_EQ(end, planned) << error;
    concatenated.append(chunk.view());
    for_each_read(chunk.view(), [&](std::string_view read) {
      reads.emplace_back(read);
      return true;
    });
    if (end != chunk_end::more) return reads;
  }
}

// Lines of every length around the 999-byte read limit, with and without a final newline.
std::string random_list(std::mt19937_64& random) {
  std::string content;
  const int lines = static_cast<int>(random() % 400);
  for (int i = 0; i < lines; ++i) {
    std::size_t length = 0;
    switch (random() % 5) {
      case 0:
        length = random() % 40;
        break;
      case 1:
        length = 990 + random() % 20;
        // 990 to 1009 digits. At 998 digits, "\n" still fits in the read, while "\r\n" makes 1000
        // bytes and is split between its two characters.
        break;
      case 2:
        // 1990 to 2009 digits, around 1998, where a second full read ends.
        length = 1990 + random() % 20;
        break;
      case 3:
        length = random() % 5000;
        break;
      default:
        // Longer than the look-ahead that finds a range's end.
        length = 4000 + random() % 30000;
    }
    for (std::size_t j = 0; j < length; ++j) content += static_cast<char>('0' + random() % 10);
    content += random() % 8 == 0 ? "\r\n" : "\n";
  }
  if (random() % 2 == 0) content += "2*1*(2^2-1)+1";
  return content;
}

// The fixed seed makes the same lists on each run, so the round and target in a failure message
// are enough to find the case again.
TEST(ListReader, ChunksSplitIntoExactlyTheReadsOfALineLoop) {
  std::mt19937_64 random(7);
  testing::scratch_dir dir;
  for (int round = 0; round < 200; ++round) {
    const std::string content = random_list(random);
    testing::write_file(dir / "list.txt", content);
    for (std::size_t target : {1000u, 1500u, 4096u, 65536u}) {
      std::string concatenated;
      const auto reads = chunked_reads((dir / "list.txt").string(), target, concatenated);
      ASSERT_EQ(concatenated, content) << "round " << round << " target " << target;
      ASSERT_EQ(reads, fgets_reads(content)) << "round " << round << " target " << target;
    }
  }
}

TEST(ListReader, RangesSplitIntoExactlyTheReadsOfALineLoop) {
  std::mt19937_64 random(11);
  testing::scratch_dir dir;
  for (int round = 0; round < 200; ++round) {
    std::string content = random_list(random);
    // With no line feed, reads can end only at the length limit or the end of the file: 20000
    // bytes are 20 reads of 999 and one of 20.
    if (round % 10 == 0) content = std::string(20000 + random() % 5000, 'x');  // no line feed
    testing::write_file(dir / "list.txt", content);
    // A target of 1 is smaller than nearly all the reads, so ranges must stretch past it to end
    // between reads.
    for (std::size_t target : {1u, 4096u, 5000u, 65536u}) {
      std::string concatenated;
      const auto reads = ranged_reads((dir / "list.txt").string(), target, concatenated);
      ASSERT_EQ(concatenated, content) << "round " << round << " target " << target;
      ASSERT_EQ(reads, fgets_reads(content)) << "round " << round << " target " << target;
    }
  }
}

// A list cut short after its ranges were planned: the ranges past the cut fail, keeping the
// whole reads before it, and name the bytes that were there.
TEST(ListReader, RangeOfAShrunkListFailsWithItsWholeReads) {
  testing::scratch_dir dir;
  std::string content;
  for (int i = 0; i < 3000; ++i) content += "2*" + std::to_string(4 * i + 1) + "*(2^61-1)+1\n";
  testing::write_file(dir / "list.txt", content);
  list_reader reader((dir / "list.txt").string());
  std::vector<list_range> ranges;
  // Plans the whole list before the file is cut. The range that ends the loop is kept as well, so
  // ranges.back() reaches the end of the list.
  for (chunk_end end = chunk_end::more; end == chunk_end::more;) {
    ranges.emplace_back();
    end = reader.next_range(ranges.back(), 8192);
  }
  ASSERT_GE(ranges.size(), 5u);
  // Lines here are 18 bytes long, so from a line start 100 bytes hold five whole lines and 10
  // bytes of a sixth; 90 bytes should be kept.
  const std::size_t cut = ranges[2].begin + 100;  // inside a line
  ASSERT_EQ(::truncate((dir / "list.txt").c_str(), static_cast<off_t>(cut)), 0);
  byte_buffer chunk;
  std::string error;
  // This range ends before the cut, so it still reads in full.
  EXPECT_EQ(reader.read_range(ranges[1], chunk, error), chunk_end::more);
  EXPECT_EQ(reader.read_range(ranges[2], chunk, error), chunk_end::failed);
  const std::string expected_error = "candidate list '" + (dir / "list.txt").string() +
                                     "' shrank while it was read (" + std::to_string(cut) + " of " +
                                     std::to_string(content.size()) + " bytes)";
  EXPECT_EQ(error, expected_error);
  const std::string kept(chunk.view());
  EXPECT_EQ(kept, content.substr(ranges[2].begin, kept.size()));
  // content still has the uncut text; the last line feed before the cut marks the end of the whole
  // reads.
  EXPECT_EQ(kept.size(), content.rfind('\n', cut - 1) + 1 - ranges[2].begin);
  error.clear();
  // The last range begins beyond the cut, so there is no whole read to keep, and the bytes of the
  // previous call must be gone from chunk.
  EXPECT_EQ(reader.read_range(ranges.back(), chunk, error), chunk_end::failed);
  EXPECT_TRUE(chunk.empty());
  EXPECT_NE(error.find("shrank while it was read"), std::string::npos) << error;
}

// A list that grows while it is read is read on to its new end, as a line loop would.
TEST(ListReader, RangesGoOnIntoWhatWasAppended) {
  testing::scratch_dir dir;
  const std::string first(5000, '\n');
  testing::write_file(dir / "list.txt", first);
  list_reader reader((dir / "list.txt").string());
  list_range range;
  EXPECT_EQ(reader.next_range(range, 4096), chunk_end::more);
  testing::write_file(dir / "list.txt", first + "2*1*(2^2-1)+1\n");
  std::string concatenated;
  byte_buffer chunk;
  std::string error;
  // The first pass reads the range planned before the file grew; later ranges are planned only
  // after the one before has been read.
  for (chunk_end end = chunk_end::more;; end = reader.next_range(range, 4096)) {
    ASSERT_NE(reader.read_range(range, chunk, error), chunk_end::failed) << error;
    concatenated.append(chunk.view());
    if (end != chunk_end::more) break;
  }
  EXPECT_EQ(concatenated, first + "2*1*(2^2-1)+1\n");
}

TEST(ListReader, EmptyListIsOneEmptyLastChunk) {
  testing::scratch_dir dir;
  testing::write_file(dir / "empty.txt", "");
  list_reader reader((dir / "empty.txt").string());
  byte_buffer chunk;
  // A leftover byte, so that an empty chunk afterwards proves next_chunk cleared it.
  chunk.assign("x", 1);
  EXPECT_EQ(reader.next_chunk(chunk, 4096), chunk_end::last);
  EXPECT_TRUE(chunk.empty());
}

TEST(ListReader, ReadErrorKeepsTheWholeReadsBeforeIt) {
  testing::scratch_dir dir;
  list_reader reader(dir.path().string());  // a directory opens, then fails to read
  byte_buffer chunk;
  // The failure comes back as a chunk_end, with its text in reader.error(); read_range hands its
  // text to the caller's string instead.
  EXPECT_EQ(reader.next_chunk(chunk, 4096), chunk_end::failed);
  EXPECT_TRUE(chunk.empty());
  EXPECT_NE(reader.error().find("Is a directory"), std::string::npos) << reader.error();
}

}  // namespace
}  // namespace dmcheck
