// Frames between the crawler and its helpers: round trips, every truncation, damaged
// lengths and oversized logins.
#include <gtest/gtest.h>

#include "core/smb/SmbWire.h"

using namespace svl::smbwire;

TEST(SmbWireTest, FramesRoundTripAndEveryTruncationIsCaught) {
    WireEntry e;
    // The name has an explicit length of 7 and contains a 0xff byte, so names are carried as raw
    // bytes rather than as text.
    e.name = std::string_view("a\xff name", 7);
    e.isDir = true;
    e.attributes = 0x811;
    // The maximum size, a negative seconds value and a full 64-bit file id check that each field
    // keeps its whole range through a round trip.
    e.size = UINT64_MAX;
    e.mtimeSeconds = -5;
    e.mtimeNanoseconds = 999999999;
    e.fileId = 0x1234567890abcdefull;
    std::string stream;
    FrameWriter w(stream, Message::Entries);
    w.u32(7).entry(e).entry(e);
    ASSERT_TRUE(w.finish());
    // The password is built with an explicit length so its embedded NUL byte survives, and
    // readLogin must return it intact.
    const Login login{"127.0.0.1", 4455, "share", "user", std::string("p\0w", 3), "DOM", 2000, 90000};
    ASSERT_TRUE(appendLogin(stream, login));
    // Each entry takes 44 bytes including its 7 name bytes, so the frame is 9 + 2 * 44 = 97 bytes.
    const size_t firstFrame = 4 + 1 + 4 + 2 * (1 + 4 + 8 + 8 + 4 + 8 + 4 + 7);

    Message type;
    std::string_view payload;
    size_t consumed = 0;
    ASSERT_EQ(nextFrame(stream, type, payload, consumed), FrameStatus::Complete);
    ASSERT_EQ(consumed, firstFrame);
    EXPECT_EQ(type, Message::Entries);
    FrameReader r(payload);
    uint32_t id;
    WireEntry back;
    ASSERT_TRUE(r.u32(id) && r.entry(back));
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(back.name, e.name);
    EXPECT_TRUE(back.isDir);
    EXPECT_FALSE(back.isLink);
    EXPECT_EQ(back.attributes, e.attributes);
    EXPECT_EQ(back.size, e.size);
    EXPECT_EQ(back.mtimeSeconds, -5);
    EXPECT_EQ(back.mtimeNanoseconds, e.mtimeNanoseconds);
    EXPECT_EQ(back.fileId, e.fileId);
    ASSERT_TRUE(r.entry(back));
    EXPECT_TRUE(r.atEnd());

    // nextFrame reports consumed relative to the view it was given, so the second frame is parsed
    // from the remainder of the stream.
    ASSERT_EQ(nextFrame(std::string_view(stream).substr(consumed), type, payload, consumed), FrameStatus::Complete);
    EXPECT_EQ(type, Message::Login);
    Login read;
    ASSERT_TRUE(readLogin(payload, read));
    EXPECT_EQ(read.host, login.host);
    EXPECT_EQ(read.port, 4455u);
    EXPECT_EQ(read.password, login.password);
    EXPECT_EQ(read.domain, "DOM");
    EXPECT_EQ(read.requestTimeoutMs, 2000u);
    EXPECT_EQ(read.answerLimitMs, 90000u);

    // Every strict prefix of the first frame, including one cut inside the header, must be
    // reported as NeedMore rather than Damaged.
    for (size_t n = 0; n < firstFrame; ++n)
        EXPECT_EQ(nextFrame(std::string_view(stream).substr(0, n), type, payload, consumed), FrameStatus::NeedMore);
    // Offset 9 skips the frame header and the u32 id, leaving only the two entries.
    const std::string_view entries = std::string_view(stream).substr(9, firstFrame - 9);
    for (size_t n = 0; n < entries.size() / 2; ++n) {
        FrameReader cut(entries.substr(0, n));
        // Each prefix shorter than one 44-byte entry must fail and leave the reader not ok.
        EXPECT_FALSE(cut.entry(back)) << n;
        EXPECT_FALSE(cut.ok());
    }
    // Skipping firstFrame + 5 bytes leaves only the login payload.
    const std::string_view loginPayload = std::string_view(stream).substr(firstFrame + 5);
    for (size_t n = 0; n < loginPayload.size(); ++n)
        EXPECT_FALSE(readLogin(loginPayload.substr(0, n), read)) << n;
    // One trailing byte must also fail, so readLogin requires the payload to be used up exactly.
    EXPECT_FALSE(readLogin(std::string(loginPayload) + "x", read));
}

TEST(SmbWireTest, DamagedLengthsAndOversizedFramesAreRefused) {
    Message type;
    std::string_view payload;
    size_t consumed = 0;
    // A zero length is refused even when a type byte follows.
    EXPECT_EQ(nextFrame(std::string("\0\0\0\0C", 5), type, payload, consumed), FrameStatus::Damaged);
    // These two headers differ only in their first byte: one length is refused at once, while the
    // other is accepted and waits for its body.
    EXPECT_EQ(nextFrame(std::string("\x01\x00\x10\x00", 4), type, payload, consumed), FrameStatus::Damaged);
    EXPECT_EQ(nextFrame(std::string("\x00\x00\x10\x00", 4), type, payload, consumed), FrameStatus::NeedMore);

    // A string whose length runs past the frame.
    std::string frame;
    // The second u32 acts as a string length of 1000 with no bytes after it.
    FrameWriter(frame, Message::List).u32(1).u32(1000).finish();
    ASSERT_EQ(nextFrame(frame, type, payload, consumed), FrameStatus::Complete);
    FrameReader r(payload);
    uint32_t id;
    std::string_view path;
    EXPECT_TRUE(r.u32(id));
    EXPECT_FALSE(r.bytes(path));

    std::string out = "kept";
    Login huge;
    // A password of kMaxFrame bytes cannot fit in one frame, so appendLogin must fail and leave
    // out unchanged.
    huge.password.assign(kMaxFrame, 'p');
    EXPECT_FALSE(appendLogin(out, huge));
    EXPECT_EQ(out, "kept");
}
