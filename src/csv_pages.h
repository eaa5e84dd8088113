/* Fresh pages made ready ahead of the writer that fills a block.
 *
 * What a feed promises its writer, the one thread that fills the block
 * front to back:
 *
 *   - While `fed`, the first ready() bytes of the block are the writer's:
 *     their pages are backed (and filled, when the feed fills), and nothing
 *     else touches them again. reach(upto) makes ready() at least `upto`,
 *     never past the block's end. Past ready() a helper thread may be at
 *     work, so the writer writes nothing there, not even spare bytes.
 *   - In every other state ready() is UINT64_MAX: a block too small to be
 *     worth feeding (`whole`) is the writer's at once, and there is no block
 *     to guard before the first start or after stop().
 *   - stop() has the helper done and gone before it returns, so the block
 *     may then be moved or freed; prepared() then says how many bytes from
 *     the block's start had their pages prepared, every byte ever handed to
 *     the writer among them.
 *   - A writer whose block was sized from an estimate says where it expects
 *     to end (ahead()); the helper prepares nothing past that, so an
 *     estimate with room to spare costs address space, not memory. Asked
 *     for more, the feed still gives it.
 *
 *   idle --start(large block)--> fed --reach, ahead--> fed --stop()--> stopped
 *   idle --start(small block)--> whole ----------------------stop()--> stopped
 *   any --start()--> (stops first, then as from idle)
 */
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "csv_check.h"

class csv_page_feed {
public:
    /* Where a feed is in its life (see the promises above). */
    enum class state {
        idle,     // never started
        whole,    // a block too small to feed: every byte ready at once
        fed,      // bytes [0, ready()) the writer's; a helper may be ahead
        stopped,  // over; prepared() says how far it got
    };

    csv_page_feed() = default;
    csv_page_feed(const csv_page_feed &) = delete;
    csv_page_feed &operator=(const csv_page_feed &) = delete;
    ~csv_page_feed();

    /* Fills the `len` bytes at `dst`, block offset `offset`, of a prepared
     * stretch; called on the helper thread or the writer's. */
    typedef void (*fill_fn)(void *ctx, char *dst, uint64_t offset, uint64_t len);

    /* Stops any earlier feed, then takes [p, n): `fed` when the block is
     * large enough to be worth it, else `whole`. `fill`, when set, fills
     * each stretch once prepared (a whole block is not filled). */
    void start(char *p, uint64_t n, fill_fn fill = nullptr, void *fill_ctx = nullptr);
    /* Stops any earlier feed and takes a block of `n` bytes as it is:
     * `whole`, every byte ready, none prepared by the feed. */
    void take_whole(uint64_t n);
    /* Makes the block's first `upto` bytes ready to be written. `until` is
     * where the writer expects to end, so that the helper prepares nothing
     * much beyond it. */
    void reach(uint64_t upto, uint64_t until) {
        if (upto > ready_) reach_slow(upto, until);
    }
    /* Lets the helper prepare the stretches within the first `upto` bytes
     * before the writer asks for them: for a block whose writer has other
     * work to do first. `upto` is then also where the writer expects to
     * end: past it the helper prepares nothing, whatever reach() says (an
     * estimate's block has room to spare that its text rarely needs). Only
     * a fed block has a helper to tell. */
    void ahead(uint64_t upto);
    /* Ends the feed: `stopped`, the helper gone. */
    void stop();

    state current() const { return state_; }
    /* Bytes from the block's start that are ready; UINT64_MAX unless fed. */
    uint64_t ready() const { return ready_; }
    /* Once stopped: bytes from the block's start whose pages the feed
     * prepared (0 for a whole block). */
    uint64_t prepared() const { return state_ == state::stopped ? prepared_ : 0; }
    /* For tests: waits until the helper has prepared every stretch it may
     * take so far. */
    void settle_for_tests();

private:
    void run();
    void bounds(uint64_t chunk, uint64_t *from, uint64_t *to) const;
    void prepare(uint64_t chunk) const;
    void reach_slow(uint64_t upto, uint64_t until);
    uint64_t chunks_done() const;

    // The writer's side, on the writer's thread only.
    state state_ = state::idle;
    char *base_ = nullptr;  // fed: the block
    uint64_t size_ = 0;     // fed or whole: its length
    uint64_t ready_ = UINT64_MAX;
    uint64_t prepared_ = 0;  // stopped: what the feed prepared
    uint64_t horizon_ = UINT64_MAX;  // fed: the writer's expected end (ahead())
    // How a fed block falls into chunks: chunk 0 ends where the block's
    // first huge page does, `skew_` bytes past the block's start.
    uint64_t chunks_ = 0;
    uint64_t skew_ = 0;
    fill_fn fill_ = nullptr;
    void *fill_ctx_ = nullptr;
    // Shared with the helper, under m_: chunks [0, claimed_) are taken (each
    // is done once taken, by whichever thread took it), the helper takes
    // none at or past limit_, busy_ is the one it is preparing (UINT64_MAX:
    // none).
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t claimed_ = 0;
    uint64_t limit_ = 0;
    uint64_t busy_ = UINT64_MAX;
    bool quit_ = false;
    uint64_t helper_ = 0;  // the helper thread, while helper_on_
    bool helper_on_ = false;
};

/* A stretch of a block: `len` bytes at `at`. */
struct csv_block {
    char *at = nullptr;
    uint64_t len = 0;
};

/* A block filled front to back, with its feed (above), so that the feed's
 * rules hold by construction: the writer gets room only from room(), which
 * has it ready first, and the block moves, grows or is freed only inside
 * move(), which stops the feed first. The memory stays its owner's; the
 * fed block only says where it is. Declare it after the owner, so that it
 * stops before the block is freed. */
class csv_fed_block {
public:
    /* Takes [p, p + n) and feeds it (when large enough to be worth it);
     * `fill`, when set, fills each stretch once prepared. */
    void start(char *p, uint64_t n, csv_page_feed::fill_fn fill = nullptr,
               void *fill_ctx = nullptr) {
        feed_.start(p, n, fill, fill_ctx);
        base_ = p;
        size_ = n;
    }
    /* Takes [p, p + n) without a feed: every byte is ready. */
    void hold(char *p, uint64_t n) {
        feed_.take_whole(n);
        base_ = p;
        size_ = n;
    }
    /* Has bytes [from, from + need) ready and returns the ready stretch at
     * `from`: at least `need` bytes, at most to the block's end. `until` is
     * where the writer expects to end (see reach()). */
    csv_block room(uint64_t from, uint64_t need, uint64_t until);
    /* The one way to move, grow or free the block: stops the feed and lets
     * go of the block, then runs `change` (0 or -1), which gives the block
     * as it is after to start() or hold(), if it is to be written again. */
    template <class Change>
    int move(Change &&change) {
        stop();
        return change();
    }
    /* Bytes from the block's start that are ready; UINT64_MAX when it is
     * not fed. */
    uint64_t ready() const { return feed_.ready(); }
    /* See csv_page_feed::ahead and csv_page_feed::prepared. */
    void ahead(uint64_t upto) { feed_.ahead(upto); }
    uint64_t prepared() const { return feed_.prepared(); }
    /* Ends the feed and lets go of the block. */
    void stop() {
        feed_.stop();
        base_ = nullptr;
        size_ = 0;
    }

private:
    csv_page_feed feed_;
    char *base_ = nullptr;
    uint64_t size_ = 0;
};

/* True when a block of `n` bytes is large enough to be fed. */
bool csv_page_feed_wanted(uint64_t n);
/* Test seam: on != 0 makes every feed run without a helper thread, as when
 * the system refuses one; 0 restores helpers. */
void csv_page_feed_no_helper(int on);
/* Test seam: the feeds (each with its helper thread, where the system
 * gives one) the calling thread started since the previous call. */
int64_t csv_page_feeds_started(void);
