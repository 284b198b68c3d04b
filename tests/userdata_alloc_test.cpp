// Frame analysis allocates nothing: every allocation of this program is counted, and the
// queries below, on every main path, must not add one.
#include <atomic>
#include <cstdlib>
#include <new>

#include "support/test_support.h"
#include "support/userdata_support.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#if defined(__has_feature)
#if !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer) && \
    !__has_feature(memory_sanitizer)
// Compilers with __has_feature report sanitizers through it, so the C allocators are replaced here
// when address, thread and memory sanitizers are all off.
#define NBX_COUNT_MALLOC 1
#endif
#elif !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define NBX_COUNT_MALLOC 1
#endif

namespace {
// Shared by every replaced allocator below. The constant initializer sets it before any dynamic
// initialization runs, so allocations made by static constructors are counted from a valid zero.
std::atomic<long> g_allocations{0};
}

#ifdef NBX_COUNT_MALLOC
// C allocations too, outside sanitizer builds (which bring their own malloc).
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
// Forwards to glibc's own entry point, because calling malloc here would recurse. free is not
// replaced: the memory still comes from glibc's heap, so its free matches.
extern "C" void* malloc(std::size_t n) {
    ++g_allocations;
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t m) {
    ++g_allocations;
    return __libc_calloc(n, m);
}
// Each call counts as one, even when glibc resizes the block in place.
extern "C" void* realloc(void* p, std::size_t n) {
    ++g_allocations;
    return __libc_realloc(p, n);
}
// Bypasses the counted malloc, so one operator new adds one to the counter and not two.
static void* raw_alloc(std::size_t n) { return __libc_malloc(n); }
#else
// malloc is not replaced in this build, so operator new still counts once.
static void* raw_alloc(std::size_t n) { return std::malloc(n); }
#endif

// A size of 0 becomes 1 because malloc(0) may return null, which would be taken for exhaustion and
// throw. The array form forwards here and so also counts once.
void* operator new(std::size_t n) {
    ++g_allocations;
    if (void* p = raw_alloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// Plain free matches raw_alloc, which takes its memory from the malloc heap in both builds.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace nbx::test;

namespace {

long long g_sum = 0;
// Reads every reported byte, so a wrong pointer or length has a chance to show, and stores
// nothing: a callback that collected reports would add allocations of its own to the count.
int sum_bytes(int32_t, int32_t type, const void* data, int32_t len, const UserDataFrameInfo* info, void*) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (int32_t i = 0; i < len; ++i) g_sum += p[i];
    g_sum += type + info->iFrameNo;
    return 0;
}

// Guards the zero expected by the next test, which would prove nothing if the replaced allocators
// were not the ones linked in.
TEST(UserDataAllocations, TheCounterSeesAllocations) {
    long before = g_allocations.load();
    auto p = std::make_unique<int>(1);
    EXPECT_EQ(g_allocations.load() - before, 1);
#ifdef NBX_COUNT_MALLOC
    void* q = std::malloc(16);
    EXPECT_EQ(g_allocations.load() - before, 2);
    std::free(q);
#endif
}

TEST(UserDataAllocations, NoneOnAnyMainPath) {
    // Frames built before counting starts.
    Block old_b;
    // With 4 bytes of header per record and 8 for the block, these records make 478 bytes, below
    // the old container's limit of 1024.
    old_b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(5097600));
    old_b.record(USERDATA_TAG_USER_DEFINED, Bytes(70, 1));
    old_b.record(USERDATA_TAG_LPR, nbx::framekit::concat({le32(2), Bytes(240, 0x41)}));
    old_b.record(USERDATA_TAG_REGION_LIST, Bytes(34, 0));
    old_b.record(USERDATA_TAG_SCALED_REGION_LIST, nbx::framekit::concat({le16(18), Bytes(36, 9)}));
    old_b.record(USERDATA_TAG_OSD_EX, nbx::framekit::concat({le32(7), Bytes(40, 'a')}));
    old_b.record(USERDATA_TAG_PTZ, Bytes(8, 0));
    Block new_b;
    // 3000 bytes exceed what an old container may hold, so this record has to travel in the new
    // one.
    new_b.record(USERDATA_TAG_WATERMARK_VIDEO, Bytes(3000, 0));  // escapes throughout
    new_b.record(USERDATA_TAG_VCA_TARGET_ATTR, Bytes(50, 2));
    Bytes both = Frame().append(sei(Codec::H264, Container::Old, old_b.bytes()))
                     .append(sei(Codec::H264, Container::New, new_b.bytes())).build();
    Block whole;
    whole.record(0xFE70, Bytes(600, 0x10));
    // Two piece sizes give three fragments, the last taking the rest. Their frames are numbered
    // 10, 11 and 12.
    const std::size_t pieces[] = {200, 200};
    auto parts = nbx::framekit::fragments(whole, pieces);
    std::vector<Bytes> frags;
    for (std::size_t i = 0; i < parts.size(); ++i)
        frags.push_back(Frame().frame_no(static_cast<int32_t>(10 + i))
                            .append(sei(Codec::H265, Container::Old, parts[i])).build());
    Bytes plain = Frame().pad(65536, 0x33).build();

    auto all = std::make_unique<UserDataAllInfo>();
    auto regions = std::make_unique<UserDataRegionList>();
    auto lpr = std::make_unique<UserDataLprInfo>();
    auto frag = std::make_unique<UserDataFragBuf>();
    // This buffer carries the stored fragments from one query to the next, so it starts zeroed and
    // must outlive all three fragment queries.
    std::memset(frag.get(), 0, sizeof *frag);
    std::vector<uint8_t> wm(4096), attr(64);
    UserDataOutTable table{};
    table.tRegionList = {sizeof(UserDataRegionList), 0, regions.get()};
    table.tLpr.pvBuf = lpr.get();
    lpr->iEntryLimit = 120;
    table.tWaterMarkVideo = {4096, 0, wm.data()};
    table.tVcaTargetAttrNew = {64, 0, attr.data()};

    // A positive mask selects the output table; otherwise the single all-kinds structure is
    // filled. The parameters live on the stack, so the helper adds nothing to the count.
    auto query = [&](const Bytes& f, int32_t type, int32_t mask, Codec codec = Codec::H264) {
        UserDataInParam in{};
        in.iType = type;
        in.pFrmHeader = f.data();
        in.iFrameLen = static_cast<int32_t>(f.size());
        in.iEncode = nbx::framekit::encode_of(codec);
        in.pfnCallback = &sum_bytes;
        in.pFragBuf = frag.get();
        in.iFragBufLen = sizeof(UserDataFragBuf);
        in.iTypeMask = mask;
        return mask > 0 ? SA_GetUserDataInfoEx(&in, sizeof in, &table, sizeof table)
                        : SA_GetUserDataInfoEx(&in, sizeof in, all.get(), sizeof *all);
    };

    // Everything up to the second reading is counted, the passing checks included. Buffers, frames
    // and outputs must therefore exist before this point.
    long before = g_allocations.load();
    EXPECT_EQ(query(both, 255, 0), 0);
    EXPECT_EQ(query(both, 0, 0x7FFFFFFF), 0);
    EXPECT_EQ(query(plain, 255, 0), 0);
    // The fragments must go in order: the first two are stored, and the third completes the block
    // and returns 0.
    EXPECT_EQ(query(frags[0], 255, 0, Codec::H265), SA_USERDATA_FRAGMENT_STORED);
    EXPECT_EQ(query(frags[1], 255, 0, Codec::H265), SA_USERDATA_FRAGMENT_STORED);
    EXPECT_EQ(query(frags[2], 255, 0, Codec::H265), 0);
    long after = g_allocations.load();
    EXPECT_EQ(after - before, 0);
    // Shows that the queries did their work: the watermark was copied whole and the callback ran.
    // Queries that returned early would also allocate nothing.
    EXPECT_EQ(table.tWaterMarkVideo.iLen, 3000);
    EXPECT_GT(g_sum, 0);
}

}  // namespace
