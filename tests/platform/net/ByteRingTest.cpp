#include "platform/net/ByteRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

using namespace quorvel;

namespace {

// Writes `bytes` into the free space the way a socket read does: the first
// piece first, then the second.
std::size_t fill(ByteRing& ring, const std::vector<std::uint8_t>& bytes) {
    std::size_t written = 0;
    for (auto piece : ring.space()) {
        const std::size_t n = std::min(piece.size(), bytes.size() - written);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(written), n, piece.begin());
        written += n;
    }
    ring.commit(written);
    return written;
}

}  // namespace

// Fills and takes of every size against a plain queue of the same bytes, so
// that each way the free space and the buffered bytes can wrap is met.
TEST(ByteRingTest, keepsTheOrderOfItsBytesAcrossEveryWrapAgainstAQueue) {
    for (std::size_t capacity : {1u, 7u, 64u, 1000u}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        ByteRing ring(capacity);
        std::deque<std::uint8_t> model;
        std::mt19937 random(static_cast<unsigned>(capacity));
        std::uint8_t next = 0;
        for (int step = 0; step < 5000; ++step) {
            if (random() % 2 == 0) {
                std::vector<std::uint8_t> bytes(random() % (capacity + 2));
                for (auto& b : bytes) b = next++;
                const std::size_t room = capacity - ring.size();
                const std::size_t written = fill(ring, bytes);
                ASSERT_EQ(written, std::min(room, bytes.size()));
                model.insert(model.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(written));
                next = static_cast<std::uint8_t>(next - (bytes.size() - written));
            } else {
                const std::size_t n = model.empty() ? 0 : random() % (model.size() + 1);
                std::vector<std::uint8_t> got;
                if (random() % 2 == 0) {
                    got = ring.take(n);
                } else {
                    got.resize(n);
                    ring.take(got.data(), n);
                }
                ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin())) << "step " << step;
                model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
            }
            ASSERT_EQ(ring.size(), model.size()) << "step " << step;
        }
    }
}

TEST(ByteRingTest, freeSpaceIsOnePieceOnceEmptyAndNoneWhenFull) {
    ByteRing ring(10);
    ASSERT_EQ(fill(ring, std::vector<std::uint8_t>(6, 1)), 6u);
    ring.take(4);
    // Buffered bytes sit in the middle: the space wraps around them.
    auto space = ring.space();
    EXPECT_EQ(space[0].size(), 4u);
    EXPECT_EQ(space[1].size(), 4u);
    ring.take(2);
    // Emptied: the next fill may use the whole storage in one piece.
    space = ring.space();
    EXPECT_EQ(space[0].size(), 10u);
    EXPECT_TRUE(space[1].empty());
    ASSERT_EQ(fill(ring, std::vector<std::uint8_t>(12, 2)), 10u);
    space = ring.space();
    EXPECT_TRUE(space[0].empty() && space[1].empty());

    ring.release();
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.space()[0].size(), 10u);
}
