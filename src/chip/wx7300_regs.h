// The WX7300's ports, registers and bits as the program uses them. The index port at
// io_base selects an 8-bit register; the data port at io_base + 4 reads or writes it.
// Only what the program relies on is named here; the reset-value table and the register
// setting forms quote their registers and bits as numbers, the way the chip's tables do.
#pragma once
#include <cstdint>

constexpr uint16_t wx_data_port(uint16_t io_base) { return static_cast<uint16_t>(io_base + 4); }

// Network control; bits 7 and 3 (the home-network PHY and its extended mode) are set by
// the operation mode table.
constexpr uint8_t wx_reg_control = 0x00;
constexpr uint8_t wx_control_reset = 0x01;      // software reset
constexpr uint8_t wx_control_loopback = 0x06;   // bits 2:1, both set: PHY analog loopback

// Network status: bit 2 or bit 3 set when a transmission has completed.
constexpr uint8_t wx_reg_status = 0x01;
constexpr uint8_t wx_status_tx_complete = 0x0C;

// Transmit control; bits 1-6 are reg02_image.
constexpr uint8_t wx_reg_tx_control = 0x02;
constexpr uint8_t wx_tx_request = 0x01;

// Transmit counters, read and dropped on every transmit completion.
constexpr uint8_t wx_reg_tx_status_1 = 0x03;
constexpr uint8_t wx_reg_tx_status_2 = 0x04;

// Receive control; bits 2-6 are reg05_image.
constexpr uint8_t wx_reg_rx_control = 0x05;
constexpr uint8_t wx_rx_enable = 0x01;
constexpr uint8_t wx_rx_promiscuous = 0x02;

// Back-pressure and flow-control thresholds, wake-up control: written from their images.
constexpr uint8_t wx_reg_back_pressure = 0x08;
constexpr uint8_t wx_reg_flow_threshold = 0x09;
constexpr uint8_t wx_reg_flow_control = 0x0A;
constexpr uint8_t wx_reg_wakeup = 0x0F;

// The EEPROM and PHY access window.
constexpr uint8_t wx_reg_window_command = 0x0B;
constexpr uint8_t wx_reg_window_address = 0x0C;
constexpr uint8_t wx_reg_window_data_low = 0x0D;
constexpr uint8_t wx_reg_window_data_high = 0x0E;
constexpr uint8_t wx_window_end = 0x00;
constexpr uint8_t wx_window_eeprom_read = 0x04;
constexpr uint8_t wx_window_phy_write = 0x0A;
constexpr uint8_t wx_window_busy = 0x01;          // read back while an EEPROM read runs
constexpr uint8_t wx_window_phy_address = 0x40;   // ORed into a PHY register number

// Written with fixed values when a test or a run starts; nothing is read from them.
constexpr uint8_t wx_reg_1e = 0x1E;
constexpr uint8_t wx_reg_1f = 0x1F;

// Identity.
constexpr uint8_t wx_reg_vendor_low = 0x28;
constexpr uint8_t wx_reg_vendor_high = 0x29;
constexpr uint8_t wx_reg_product_low = 0x2A;
constexpr uint8_t wx_reg_product_high = 0x2B;

// Receive and transmit memory.
constexpr uint8_t wx_reg_rx_peek = 0xF0;   // at the read position, no advance
constexpr uint8_t wx_reg_rx_read = 0xF2;   // at the read position, advancing
constexpr uint8_t wx_reg_tx_write = 0xF8;
constexpr uint8_t wx_reg_tx_length_low = 0xFC;
constexpr uint8_t wx_reg_tx_length_high = 0xFD;

// Interrupt status: the events; writing back the byte read acknowledges them. Bits 7:6
// carry the data port's width, io_mode.
constexpr uint8_t wx_reg_int_status = 0xFE;
constexpr uint8_t wx_int_rx_waiting = 0x01;
constexpr uint8_t wx_int_tx_done = 0x02;
constexpr int wx_io_mode_shift = 6;

// io_mode: 0 word, 1 double word, 2 byte, 3 shown as double word. Frame data moves byte
// by byte in byte mode and in 16-bit words otherwise.
constexpr uint8_t wx_io_mode_byte = 2;

// Interrupt mask: bit 0 receive, bit 1 transmit completion; bit 7 is always kept set.
constexpr uint8_t wx_reg_int_mask = 0xFF;
constexpr uint8_t wx_mask_none = 0x00;
constexpr uint8_t wx_mask_quiet = 0x80;
constexpr uint8_t wx_mask_running = 0x83;

// The receive status word: the ready byte in bits 7:0, the receive status byte above.
constexpr uint16_t wx_rx_ready = 0x0001;
constexpr uint16_t wx_rx_fifo_overflow = 0x0100;
constexpr uint16_t wx_rx_crc_error = 0x0200;
constexpr uint16_t wx_rx_alignment_error = 0x0400;
constexpr uint16_t wx_rx_physical_error = 0x0800;
constexpr uint16_t wx_rx_watchdog = 0x1000;
constexpr uint16_t wx_rx_late_collision = 0x2000;
constexpr uint16_t wx_rx_multicast = 0x4000;
constexpr uint16_t wx_rx_runt = 0x8000;
constexpr uint16_t wx_fcs_bytes = 4;   // the frame check sequence closing every frame

// What the chip puts on the wire around the bytes it is given: preamble and start
// delimiter before, a frame shorter than the minimum padded to it, the frame check
// sequence after, then the gap before the next frame may start.
constexpr uint16_t wx_preamble_bytes = 8;
constexpr uint16_t wx_min_frame_bytes = 60;
constexpr uint16_t wx_gap_bytes = 12;

// The PHY's basic control register (IEEE 802.3 register 0), the one PHY register written;
// the operation mode table gives its speed and duplex values.
constexpr uint8_t phy_reg_control = 0;
constexpr uint16_t phy_control_reset = 0x8000;
