// Frames between the program's buffers and the chip's memory, and CRC-32.
#pragma once
#include <cstdint>

constexpr int frame_buffer_size = 2048;

extern uint8_t tx_pattern[frame_buffer_size];
extern uint8_t rx_buffer[frame_buffer_size];

// Lays down the broadcast destination, the adapter's MAC address and the index bytes.
void fill_tx_pattern(const uint8_t mac_address[6]);

void send_frame(uint16_t length, uint16_t io_base, int16_t io_mode);
int16_t wait_tx_done(uint16_t io_base);
uint16_t receive_frame(uint16_t io_base, int16_t io_mode, uint16_t& length);
uint32_t crc32_buffer(const uint8_t* bytes, uint16_t count);
