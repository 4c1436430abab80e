// The service-information image built from procedure answers: record layout, change tracking,
// key patches and the buffer bound.
#include "SigImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{
// Plays the database behind CSigImage. The image goes on querying the same object, so a test edits
// audio or data between two builds to show it a changed table.
struct FakeSource : ISigSource
{
    std::string audio = "<Services/>";
    std::string data = "<Services/>";
    // Any other value makes the audio query alone fail with that code, leaving xml untouched.
    int failAudio = QUERY_OK;
    // Last number written back for each service id; still empty if the image never reported a
    // change.
    std::map<int32_t, int32_t> stored;
    int Query(const char* statement, std::string& xml) override
    {
        const bool isAudio = std::strcmp(statement, "EXEC pr_sig_audio") == 0;
        if (isAudio && failAudio != QUERY_OK)
            return failAudio;
        xml = "<ROOT>" + (isAudio ? audio : data) + "</ROOT>";
        return QUERY_OK;
    }
    int UpdateChangeTrackNum(int32_t id, int32_t n) override
    {
        stored[id] = n;
        return 0;
    }
};

// Values go in unescaped, so a name or message must hold no markup characters such as & or <.
std::string AudioService(int id, const std::string& name, int ctn, int genre, int prog,
                         const std::string& level, const std::string& msg = "")
{
    return "<Service id=\"" + std::to_string(id) + "\" name=\"" + name + "\" changeTrackNum=\"" +
           std::to_string(ctn) + "\"><genre>" + std::to_string(genre) + "</genre><audioProgID>" +
           std::to_string(prog) + "</audioProgID><caLevelId>" + level + "</caLevelId><caNoAccessMessage>" +
           msg + "</caNoAccessMessage></Service>";
}

std::string DataService(int id, const std::string& name, int ctn, int genre, const std::string& mime,
                        int port, const std::string& level, const std::string& msg = "")
{
    return "<Service id=\"" + std::to_string(id) + "\" name=\"" + name + "\" changeTrackNum=\"" +
           std::to_string(ctn) + "\"><genre>" + std::to_string(genre) + "</genre><mimeHash>" + mime +
           "</mimeHash><rlsPort>" + std::to_string(port) + "</rlsPort><caLevelId>" + level +
           "</caLevelId><caNoAccessMessage>" + msg + "</caNoAccessMessage></Service>";
}

// Copies the image, so a snapshot can still be compared after a later build or patch.
std::vector<uint8_t> Bytes(const CSigImage& img)
{
    return std::vector<uint8_t>(img.Image(), img.Image() + img.ImageLength());
}

// Each key covers 60 frame numbers, both ends included: a start of 0x200001 stops at 0x20003C.
// Sequence numbers begin at 5, which tells them from zero filling. The keys must not outnumber
// p.records.
CAKeyInfoPayload KeyInfo(int32_t id, int32_t level, std::vector<std::pair<int32_t, std::string>> keys)
{
    CAKeyInfoPayload p;
    std::memset(&p, 0, sizeof p);
    p.count = static_cast<int32_t>(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
    {
        CaKeyRecord& k = p.records[i];
        k.serviceId = id;
        k.caLevel = level;
        k.startAlfn = keys[i].first;
        k.stopAlfn = keys[i].first + 59;
        k.seqNum = static_cast<int32_t>(i + 5);
        CopyField(k.ecm, keys[i].second);
        CopyField(k.cw, std::string(32, 'A'));
    }
    return p;
}
} // namespace

TEST(SigImage, RecordLayout)
{
    FakeSource src;
    src.audio = "<Services>" + AudioService(3, "Jazz", 4, 6, 1, "-1") + "</Services>";
    src.data = "<Services>" + DataService(260, "Traffic", 9, 10, "0x0A0B0C0D", 100, "-1") + "</Services>";
    CSigImage img(src);
    ASSERT_TRUE(img.BuildSig(0));
    // A part's length byte counts itself and what follows but not the tag, so Jazz gives 1 + 1 + 4
    // = 6. Numbers are little-endian: service 260 (0x0104) is written 4, 1, and the mime hash ends
    // the record as 0D 0C 0B 0A.
    const std::vector<uint8_t> expect = {
        0x40, 3,  0, 4,   0x69, 6,  0, 'J', 'a', 'z', 'z',                   // header, name
        0x66, 12, 0, 1,   6,    0,  0, 0,   0,   0,   0,    0,    0,         // audio component
        0x41, 4,  1, 9,   0x69, 9,  0, 'T', 'r', 'a', 'f',  'f',  'i',  'c', // data header, name
        0x67, 13, 0, 100, 0,    10, 0, 0,   0,   0,   0x0D, 0x0C, 0x0B, 0x0A};
    EXPECT_EQ(Bytes(img), expect);
}

TEST(SigImage, ConditionalAccessParts)
{
    FakeSource src;
    src.audio = "<Services>" + AudioService(5, "A", 0, 1, 2, "1", "No access") + "</Services>";
    src.data = "<Services>" + DataService(6, "D", 0, 1, "0x00000001", 7, "0", "Pay") + "</Services>";
    CSigImage img(src);
    ASSERT_TRUE(img.BuildSig(0));
    std::vector<uint8_t> b = Bytes(img);
    // Audio: header 4, name 4, component 13, no-access 3+9, then the two empty key descriptors,
    // each followed by 32 zero bytes its length does not count.
    size_t at = 4 + 4 + 13;
    // Guards the fixed offsets below: 13 bytes of no-access part, the two descriptors with their
    // zeros, and at least the first byte of the data record.
    ASSERT_GT(b.size(), at + 13 + 12 + 32 + 8 + 32);
    EXPECT_EQ(b[at], 0x63);
    EXPECT_EQ(b[at + 1], 12);
    EXPECT_EQ(std::string(b.begin() + at + 4, b.begin() + at + 13), "No access");
    at += 13;
    EXPECT_EQ(b[at], 0x62);
    EXPECT_EQ(b[at + 1], 11);
    EXPECT_EQ(b[at + 2], 0x03);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + at + 3, b.begin() + at + 12 + 32),
              std::vector<uint8_t>(41, 0));
    at += 12 + 32;
    EXPECT_EQ(b[at], 0x62);
    EXPECT_EQ(b[at + 1], 7);
    EXPECT_EQ(b[at + 2], 0x02);
    at += 8 + 32;
    // Data: no-access then 0x03 0x01.
    EXPECT_EQ(b[at], 0x41);
    // The data record comes last, so its tail is read from the end: two closing bytes, and before
    // them a no-access part of 1 + 6 = 7 bytes, which puts its tag at dataEnd - 9.
    const size_t dataEnd = b.size();
    EXPECT_EQ(b[dataEnd - 2], 0x03);
    EXPECT_EQ(b[dataEnd - 1], 0x01);
    EXPECT_EQ(b[dataEnd - 9], 0x63);
    EXPECT_EQ(b[dataEnd - 8], 6) << "no-access L = 3 + 3";

    // Keys arrive: both slots are written from the CA position and the change tracking number
    // moves on (stored in the database too).
    const std::string ecm1(32, '1'), ecm2 = "ABCDEF0123456789ABCDEF0123456789";
    // 32 hex digits decode to 16 bytes, so the current descriptor takes 12 + 16 = 28 bytes and the
    // next one starts right behind it.
    img.ApplyKeyInfo(KeyInfo(5, 1, {{0x200001, ecm1}, {0x200041, ecm2}}));
    b = Bytes(img);
    EXPECT_EQ(b[3], 1);
    EXPECT_EQ(src.stored[5], 1);
    at = 4 + 4 + 13 + 13;
    EXPECT_EQ(b[at + 1], 16 + 11);
    // Only the low 21 bits are kept: 0x200001 & 0x1FFFFF = 1, written low byte first.
    EXPECT_EQ(b[at + 3], 0x01) << "start alfn masked to 21 bits";
    EXPECT_EQ(b[at + 4], 0x00);
    EXPECT_EQ(b[at + 5], 0x00);
    EXPECT_EQ(b[at + 7], 0x3C) << "stop alfn 0x20003C masked";
    EXPECT_EQ(b[at + 11], 5) << "sequence number";
    EXPECT_EQ(b[at + 12], 0x11);
    at += 12 + 16;
    EXPECT_EQ(b[at + 1], 16 + 7);
    EXPECT_EQ(b[at + 8], 0xAB);
    // A single key shifts the next one into the current slot.
    img.ApplyKeyInfo(KeyInfo(5, 1, {{0x200081, std::string(32, 'F')}}));
    b = Bytes(img);
    at = 4 + 4 + 13 + 13;
    // The current slot now holds ecm2, which was the next key before. The new key's ECM lies at 28
    // + 8: past the whole current descriptor, then 8 bytes into the next.
    EXPECT_EQ(b[at + 12], 0xAB);
    EXPECT_EQ(b[at + 28 + 8], 0xFF);
    EXPECT_EQ(b[3], 2);
}

TEST(SigImage, NamesLevelsAndChangeTracking)
{
    FakeSource src;
    const std::string longName = "ABCDEFGHIJKLMNOPQRST"; // 20 characters
    src.audio = "<Services>" + AudioService(1, longName, 7, 1, 1, "-1") + "</Services>";
    CSigImage img(src);
    ASSERT_TRUE(img.BuildSig(0));
    const SigServiceRecord& r = img.Records().at(1);
    // The name has two limits: the record keeps 17 characters, the image writes 16. The length
    // byte is therefore 16 + 2 = 18, and the text starts at offset 7, after the 4-byte header and
    // the part's first three bytes.
    EXPECT_EQ(r.name, longName.substr(0, 17));
    EXPECT_EQ(img.Image()[5], 18);
    EXPECT_EQ(std::string(img.Image() + 7, img.Image() + 7 + 16), longName.substr(0, 16));
    EXPECT_EQ(r.changeTrackNum, 7);

    // Level 2 is refused and the stored level stays; an unchanged row keeps its number.
    src.audio = "<Services>" + AudioService(1, longName, 7, 1, 1, "2") + "</Services>";
    ASSERT_TRUE(img.BuildSig(0));
    EXPECT_EQ(img.Records().at(1).caLevel, -1);
    EXPECT_EQ(img.Records().at(1).changeTrackNum, 7);
    // A changed genre moves the number on.
    src.audio = "<Services>" + AudioService(1, longName, 7, 9, 1, "-1") + "</Services>";
    ASSERT_TRUE(img.BuildSig(0));
    // The row still says 7. The genre differs from the one in the record, so the number becomes 7
    // + 1 = 8 in the record, in the header byte and in the database.
    EXPECT_EQ(img.Records().at(1).changeTrackNum, 8);
    EXPECT_EQ(img.Image()[3], 8);
    EXPECT_EQ(src.stored[1], 8);
}

TEST(SigImage, EmptyDatabaseAndFailures)
{
    FakeSource src;
    CSigImage img(src);
    img.FullBuildAtStart();
    // With no services the image is this single byte, not an empty buffer. RecordLayout shows that
    // it is not added once there are records.
    ASSERT_EQ(img.ImageLength(), 1u);
    EXPECT_EQ(img.Image()[0], 0xF8);

    // A failed build leaves the previous image.
    src.audio = "<Services>" + AudioService(2, "X", 0, 1, 1, "-1") + "</Services>";
    CSigImage img2(src);
    ASSERT_TRUE(img2.BuildSig(0));
    const auto before = Bytes(img2);
    src.failAudio = ISigSource::QUERY_FAILED;
    // One failed query is enough to refuse the whole build, even though the data query would
    // succeed.
    EXPECT_FALSE(img2.BuildSig(0));
    EXPECT_EQ(Bytes(img2), before);
    // A service gone from the database leaves the image at the next full build.
    src.failAudio = ISigSource::QUERY_OK;
    src.audio = "<Services/>";
    src.data = "<Services>" + DataService(4, "D", 0, 1, "0x1", 1, "-1") + "</Services>";
    ASSERT_TRUE(img2.BuildSig(0));
    EXPECT_EQ(img2.Records().count(2), 0u);
    EXPECT_EQ(img2.Image()[0], 0x41);
}

TEST(SigImage, PatchesWithoutCaPartAreIgnored)
{
    FakeSource src;
    src.audio = "<Services>" + AudioService(3, "Plain", 0, 1, 1, "-1") + "</Services>";
    src.data = "<Services>" + DataService(4, "Data", 0, 1, "0x1", 1, "-1") + "</Services>";
    CSigImage img(src);
    ASSERT_TRUE(img.BuildSig(0));
    const auto before = Bytes(img);
    // At level -1 a record has no key descriptors, so a patch has no place to go. An audio and a
    // data service are both tried.
    img.ApplyKeyInfo(KeyInfo(3, 1, {{10, std::string(32, 'A')}, {70, std::string(32, 'B')}}));
    img.ApplyKeyInfo(KeyInfo(4, 1, {{10, std::string(32, 'A')}, {70, std::string(32, 'B')}}));
    EXPECT_EQ(Bytes(img), before) << "nothing written over the record's header";
    // An ignored patch must not count as a change either, so no number reaches the database.
    EXPECT_TRUE(src.stored.empty());
    // Once the service is under conditional access, a build writes the stored keys.
    src.audio = "<Services>" + AudioService(3, "Plain", 0, 1, 1, "1", "m") + "</Services>";
    CALevelPayload level{3, 1};
    img.ApplyCaLevel(level);
    const SigServiceRecord& r = img.Records().at(3);
    // A negative position means there is no such part; stopping here keeps the cast below from
    // turning it into a huge index.
    ASSERT_GE(r.caPosition, 0);
    // caPosition is the descriptor's tag within the record, and the length follows it. It is 27
    // with a 16-byte ECM and 11 when empty, so the keys ignored above were kept for this build.
    EXPECT_EQ(r.bytes[static_cast<size_t>(r.caPosition) + 1], 16 + 11);
    EXPECT_EQ(r.changeTrackNum, 1);
}

TEST(SigImage, ImageStaysWithinItsBuffer)
{
    FakeSource src;
    std::string list = "<Services>";
    const std::string msg(60, 'm');
    for (int id = 1; id <= 200; ++id)
        list += AudioService(id, "Service number " + std::to_string(id), 0, 1, 1, "1", msg);
    src.audio = list + "</Services>";
    CSigImage img(src);
    ASSERT_TRUE(img.BuildSig(0));
    for (int id = 1; id <= 200; ++id)
        img.ApplyKeyInfo(KeyInfo(id, 1, {{1, std::string(64, 'C')}, {61, std::string(64, 'D')}}));
    EXPECT_LE(img.ImageLength(), CSigImage::CAPACITY);
    // The lower bound shows that the limit was really reached: with MAX_RECORD bytes or more still
    // free, another record would have fitted. It relies on the check below that no record exceeds
    // MAX_RECORD.
    EXPECT_GT(img.ImageLength(), CSigImage::CAPACITY - CSigImage::MAX_RECORD);
    for (const auto& [id, r] : img.Records())
        EXPECT_LE(r.bytes.size(), CSigImage::MAX_RECORD);
}
