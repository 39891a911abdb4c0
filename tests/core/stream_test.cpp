/*
 * Checks a pipe between two threads: a write returns only once its bytes are taken, and closing
 * either end is seen by the other. Each test puts one end on its own thread, because a write with
 * no reader running would block forever.
 */
#include "core/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/thread.h"

namespace sw {
namespace {

TEST(Pipe, WriteWaitsUntilReaderHasTakenEverything) {
    Pipe p = makePipe();
    std::atomic<bool> writeReturned = false;
    sw::Thread writer([&] {
        std::string data(10, 'x');
        EXPECT_TRUE(p.writer->write(data).has_value());
        writeReturned = true;
        p.writer->close();
    });
    char buf[4];
    // A read returns what is there without waiting to fill the buffer, so ten bytes arrive as 4, 4
    // and 2.
    EXPECT_EQ(p.reader->read(buf).value(), 4u);
    EXPECT_FALSE(writeReturned.load());  // six bytes still wait in the writer's buffer
    EXPECT_EQ(p.reader->read(buf).value(), 4u);
    EXPECT_EQ(p.reader->read(buf).value(), 2u);
    EXPECT_EQ(p.reader->read(buf).value(), 0u);  // end of stream after close
    // The flag is set before close, and the zero read above comes only after close, so no join is
    // needed first.
    EXPECT_TRUE(writeReturned.load());
}

TEST(Pipe, ReaderThatLeavesReleasesTheWriter) {
    Pipe p = makePipe();
    sw::Thread reader([&] {
        char buf[3];
        EXPECT_EQ(p.reader->read(buf).value(), 3u);
        (void)p.reader->close();
    });
    std::string data(100, 'y');
    auto st = p.writer->write(data);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(errClosedPipe()));
    reader.join();
    EXPECT_TRUE(p.writer->write(data).error().is(errClosedPipe()));  // later writes fail at once
}

TEST(Pipe, ReaderSeesWritersError) {
    Pipe p = makePipe();
    sw::Thread writer([&] {
        EXPECT_TRUE(p.writer->write(std::string("ab")).has_value());
        p.writer->closeWithError(Error("обрыв"));
    });
    // The two bytes read before the error are not returned as a success.
    auto all = readAll(*p.reader);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().message(), "обрыв");
}

}  // namespace
}  // namespace sw
