// Frames between the program's two buffers and the chip's on-chip memory, by programmed
// I/O through the data port, and the table-driven CRC-32 of IEEE 802.3.
//
// Each transfer selects a memory window once and then streams data-port accesses, so a
// transfer is one unit with the processor's interrupts disabled: the interrupt service
// uses the same index port and must not change the selection halfway through. Word
// transfers go by the string instructions, a buffer of words at a time.
#include "chip/frames.h"

#include <algorithm>

#include "app/settings.h"
#include "chip/registers.h"
#include "chip/wx7300_regs.h"
#include "platform/machine.h"

uint8_t tx_pattern[frame_buffer_size];
uint8_t rx_buffer[frame_buffer_size];

namespace {

constexpr uint16_t tx_poll_ms = 10;
constexpr int tx_poll_limit = 100;

// Byte i of a transmitted frame. The command line lets a frame be longer than the
// 2048-byte pattern; past its end the pattern's own rule (i & 0xFF) is computed, so the
// frame has the length asked for and nothing beyond tx_pattern is read.
inline uint8_t pattern_byte(uint32_t index) {
    return index < frame_buffer_size ? tx_pattern[index] : static_cast<uint8_t>(index & 0xFF);
}

// The words a buffer holds, and so what one string transfer moves at most.
constexpr uint32_t buffer_words = frame_buffer_size / 2;

// Byte i of a received frame goes to rx_buffer while it fits; the rest of a frame whose
// length field is above 2048 is still read out of the chip, so that its read position
// moves past the whole frame, and dropped.
inline void store_rx_byte(uint32_t index, uint8_t value) {
    if (index < frame_buffer_size) rx_buffer[index] = value;
}

// A 16-bit receive header field in byte mode: register 0xF2 selected again, then its
// two bytes, low byte first.
uint16_t read_header_field(uint16_t io_base) {
    uint16_t low = reg_read(io_base, wx_reg_rx_read);
    uint16_t high = port_in8(wx_data_port(io_base));
    return static_cast<uint16_t>(low | high << 8);
}

constexpr uint32_t crc32_polynomial = 0xEDB88320u;

struct Crc32Table {
    uint32_t entry[256];
};

constexpr Crc32Table make_crc32_table() {
    Crc32Table table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t crc = n;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ crc32_polynomial : crc >> 1;
        table.entry[n] = crc;
    }
    return table;
}

constexpr Crc32Table crc32_table = make_crc32_table();
static_assert(crc32_table.entry[1] == 0x77073096u);
static_assert(crc32_table.entry[255] == 0x2D02EF8Du);

}   // namespace

void fill_tx_pattern(const uint8_t mac_address[6]) {
    for (int i = 0; i < 6; ++i) tx_pattern[i] = 0xFF;
    for (int i = 0; i < 6; ++i) tx_pattern[6 + i] = mac_address[i];
    for (int i = 12; i < frame_buffer_size; ++i) tx_pattern[i] = static_cast<uint8_t>(i & 0xFF);
}

void send_frame(uint16_t length, uint16_t io_base, int16_t io_mode) {
    const uint16_t data_port = wx_data_port(io_base);
    bool enabled = interrupts_disable();

    port_out8(io_base, wx_reg_tx_write);
    if (io_mode == wx_io_mode_byte) {
        for (uint32_t i = 0; i < length; ++i) port_out8(data_port, pattern_byte(i));
    } else {
        // An odd length writes one byte more, the pattern byte that follows the frame;
        // the length registers still carry the exact length. The words inside the
        // pattern go straight from it; those of a frame longer than the pattern are made
        // by its rule, a buffer at a time.
        const uint32_t words = (static_cast<uint32_t>(length) + 1) / 2;
        const uint32_t from_pattern = std::min(words, buffer_words);
        port_outs16(data_port, tx_pattern, from_pattern);
        uint8_t beyond[frame_buffer_size];
        for (uint32_t k = from_pattern; k < words;) {
            const uint32_t count = std::min(words - k, buffer_words);
            for (uint32_t i = 0; i < 2 * count; ++i) beyond[i] = pattern_byte(2 * k + i);
            port_outs16(data_port, beyond, count);
            k += count;
        }
    }
    reg_write(io_base, wx_reg_tx_length_low, static_cast<uint16_t>(length & 0xFF));
    reg_write(io_base, wx_reg_tx_length_high, static_cast<uint16_t>((length >> 8) & 0xFF));
    reg_write(io_base, wx_reg_tx_control, static_cast<uint16_t>(test_settings.reg02_image | wx_tx_request));

    interrupts_restore(enabled);
}

// Polls register 0x01 every 10 ms. A completion counts only when it shows in one of the
// first 99 reads: the hundredth read ends the wait as a time-out whatever it holds.
int16_t wait_tx_done(uint16_t io_base) {
    int polls = 0;
    for (;;) {
        delay_ms(tx_poll_ms);
        uint16_t status = reg_read(io_base, wx_reg_status);
        ++polls;
        if (polls >= tx_poll_limit) return 1;
        if ((status & wx_status_tx_complete) != 0) return 0;
    }
}

uint16_t receive_frame(uint16_t io_base, int16_t io_mode, uint16_t& length) {
    const uint16_t data_port = wx_data_port(io_base);
    bool enabled = interrupts_disable();

    // Register 0xF0 does not advance the read position: its first value is thrown away,
    // the second is the ready byte of the frame at the read position.
    reg_read(io_base, wx_reg_rx_peek);
    uint8_t ready = port_in8(data_port);
    if (ready != wx_rx_ready) {
        interrupts_restore(enabled);
        length = 0;
        return 0;
    }

    uint16_t status;
    uint16_t frame_length;
    if (io_mode == wx_io_mode_byte) {
        status = read_header_field(io_base);
        frame_length = read_header_field(io_base);
        for (uint32_t i = 0; i < frame_length; ++i) store_rx_byte(i, port_in8(data_port));
    } else {
        status = reg_read_word(io_base, wx_reg_rx_read);
        frame_length = port_in16(data_port);
        // What rx_buffer holds goes straight into it; the rest of a longer frame is
        // still read out of the chip, so that its read position moves past the whole
        // frame, and dropped.
        const uint32_t words = (static_cast<uint32_t>(frame_length) + 1) / 2;
        const uint32_t kept = std::min(words, buffer_words);
        port_ins16(data_port, rx_buffer, kept);
        uint8_t dropped[frame_buffer_size];
        for (uint32_t k = kept; k < words;) {
            const uint32_t count = std::min(words - k, buffer_words);
            port_ins16(data_port, dropped, count);
            k += count;
        }
    }

    interrupts_restore(enabled);
    length = frame_length;
    return status;
}

uint32_t crc32_buffer(const uint8_t* bytes, uint16_t count) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < count; ++i) crc = crc32_table.entry[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}
