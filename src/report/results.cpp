#include "report/results.h"

#include <cstdio>
#include <ctime>

namespace report {

const char* verdict_name(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Pass: return "pass";
    case Verdict::Fail: return "fail";
    case Verdict::Interrupted: return "interrupted";
    }
    return "interrupted";
}

std::string utc_timestamp(Clock::time_point time)
{
    auto since_epoch = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch());
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>((since_epoch - seconds).count()));
    return text;
}

}  // namespace report
