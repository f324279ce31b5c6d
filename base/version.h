// The program's release text: the VN of @PG lines, the Version of VCF
// command-line entries and what `--version` prints.
#pragma once

inline constexpr const char kProgramVersion[] = "pelmorix-vuridera-202503.02";
