#pragma once
// What the two hit writer tests feed both the direct writer and the JSON tree with: stat records
// with chosen fields, and random values that lean on the bytes the escaping must get right.
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace HitBodyCases {

inline struct stat Record(int64_t size, uint32_t uid, uint32_t gid, int64_t ctime, int64_t mtime, mode_t mode) {
    struct stat st {};
    st.st_size = static_cast<off_t>(size);
    st.st_uid = static_cast<uid_t>(uid);
    st.st_gid = static_cast<gid_t>(gid);
    st.st_ctime = static_cast<time_t>(ctime);
    st.st_mtime = static_cast<time_t>(mtime);
    st.st_mode = mode;
    return st;
}

// Records at the edges of every field the hit keys carry, and of each file type.
inline std::vector<struct stat> AwkwardRecords() {
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    const uint32_t kIdMax = std::numeric_limits<uint32_t>::max();
    return {
        Record(0, 0, 0, 0, 0, 0),
        Record(-1, kIdMax, kIdMax, -1, -1, 0177777),
        Record(kMin, 0x80000000u, 0x7fffffffu, kMin, kMin, S_IFDIR | 07777),
        Record(kMax, 65534, 65534, kMax, kMax, S_IFLNK | 0777),
        Record(kMax, 65534, 65534, kMax, kMax, S_IFCHR | 0666),
        Record(1, 1, 1, -86400, 253402300799, S_IFIFO | 0600),
        Record(4096, 0, 0, 9, 10, S_IFSOCK | 0755),
        Record(10, 99, 100, 999999999, 1000000000, S_IFCHR | 04755),
        Record(10, 99, 100, 1, 2, S_IFBLK | 02711),
    };
}

// A seeded source of hit values; `random` stays open for the values a test draws itself.
class RandomHitValues {
public:
    explicit RandomHitValues(uint64_t seed) : random(seed) {}

    // Up to 39 bytes: mostly plain, with a fair share of the ones that need care.
    std::string Text() {
        static const std::string special =
            std::string("\"\\/\x00\x01\x1f\x7f\x80\xbf\xc0\xc2\xc3\xe0\xe2\xed\xef\xf0\xf4\xf5\xff", 20);
        std::string out(random() % 40, ' ');
        for (char& c : out) {
            const uint64_t pick = random() % 4;
            c = pick == 0 ? special[random() % special.size()]
                          : pick == 1 ? static_cast<char>(random() % 256) : static_cast<char>('a' + random() % 26);
        }
        return out;
    }

    // Any 64-bit value, one near zero of either sign, or a single digit.
    int64_t Number() {
        switch (random() % 3) {
        case 0: return static_cast<int64_t>(random());
        case 1: return static_cast<int64_t>(random() % 2000000) - 1000000;
        default: return static_cast<int64_t>(random() % 10);
        }
    }

    // A record with random fields and mode bits.
    struct stat Stat() {
        const int64_t size = Number();
        const auto uid = static_cast<uint32_t>(random());
        const auto gid = static_cast<uint32_t>(random());
        const int64_t ctime = Number();
        const int64_t mtime = Number();
        const auto mode = static_cast<mode_t>(random());
        return Record(size, uid, gid, ctime, mtime, mode);
    }

    std::mt19937_64 random;
};

}  // namespace HitBodyCases
