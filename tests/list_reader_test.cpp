#include "list_reader.hpp"

#include <gtest/gtest.h>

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
    if (c == '\n' || current.size() == max_read_length) {
      reads.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) reads.push_back(current);
  return reads;
}

std::vector<std::string> chunked_reads(const std::string& path, std::size_t target,
                                       std::string& concatenated) {
  list_reader reader(path);
  std::vector<std::string> reads;
  byte_buffer chunk;
  for (;;) {
    const chunk_end end = reader.next_chunk(chunk, target);
    concatenated.append(chunk.view());
    for_each_read(chunk.view(), [&](std::string_view read) {
      reads.emplace_back(read);
      return true;
    });
    if (end == chunk_end::last) return reads;
    EXPECT_EQ(end, chunk_end::more);
    if (end != chunk_end::more) return reads;
  }
}

// Lines of every length around the 999-byte read limit, with and without a final newline.
std::string random_list(std::mt19937_64& random) {
  std::string content;
  const int lines = static_cast<int>(random() % 400);
  for (int i = 0; i < lines; ++i) {
    std::size_t length = 0;
    switch (random() % 4) {
      case 0:
        length = random() % 40;
        break;
      case 1:
        length = 990 + random() % 20;
        break;
      case 2:
        length = 1990 + random() % 20;
        break;
      default:
        length = random() % 5000;
    }
    for (std::size_t j = 0; j < length; ++j) content += static_cast<char>('0' + random() % 10);
    content += random() % 8 == 0 ? "\r\n" : "\n";
  }
  if (random() % 2 == 0) content += "2*1*(2^2-1)+1";
  return content;
}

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

TEST(ListReader, EmptyListIsOneEmptyLastChunk) {
  testing::scratch_dir dir;
  testing::write_file(dir / "empty.txt", "");
  list_reader reader((dir / "empty.txt").string());
  byte_buffer chunk;
  chunk.assign("x", 1);
  EXPECT_EQ(reader.next_chunk(chunk, 4096), chunk_end::last);
  EXPECT_TRUE(chunk.empty());
}

TEST(ListReader, ReadErrorKeepsTheWholeReadsBeforeIt) {
  testing::scratch_dir dir;
  list_reader reader(dir.path().string());  // a directory opens, then fails to read
  byte_buffer chunk;
  EXPECT_EQ(reader.next_chunk(chunk, 4096), chunk_end::failed);
  EXPECT_TRUE(chunk.empty());
  EXPECT_NE(reader.error().find("Is a directory"), std::string::npos) << reader.error();
}

}  // namespace
}  // namespace dmcheck
