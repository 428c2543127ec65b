// Command dispatch of the pelun-pos executable.
#pragma once

namespace pelun_pos {

int main(int argc, char** argv);

}  // namespace pelun_pos
