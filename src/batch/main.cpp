#include <clocale>

#include "batch/batch.h"

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C");
    return batch::batch_main(argc, argv);
}
