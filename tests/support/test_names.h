// Names for value-parameterised test cases, made from how the case prints: readable in
// the test list instead of /0, /1, ... The case's number leads, so that two cases that
// print alike still have names of their own.
#pragma once
#include <gtest/gtest.h>

#include <string>

struct PrintedCaseName {
    template <class T>
    std::string operator()(const testing::TestParamInfo<T>& info) const {
        std::string name = std::to_string(info.index);
        bool gap = true;
        for (const char c : testing::PrintToString(info.param)) {
            const bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            if (word && gap) name += '_';
            if (word) name += c;
            gap = !word;
            if (name.size() >= 40) break;
        }
        return name;
    }
};
