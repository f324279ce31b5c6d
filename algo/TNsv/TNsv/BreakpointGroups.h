// Grouping of breakpoints whose consensus texts overlap and agree with the
// junctions at corresponding places: both members take the union of the two
// texts cut at their own junction and share one availability byte.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/TNsv/PackedBases.h"

namespace tnsv {

// Groups A and B when their texts (or B's reverse complement) agree around
// both junctions; false when they were not grouped (also when both already
// belong to groups).
bool mergeBreakpoints(PointMtStruct& A, PointMtStruct& B, GroupList& groups, const PMUGroup::Member& memberA,
                      const PMUGroup::Member& memberB, PackingStore& store);
// The breakpoint's support, or the sum over its group's members.
uint32_t groupSupport(const GroupList& groups, const std::map<std::string, std::vector<PointMtStruct>>& points,
                      const PointMtStruct& p);
// Finds the placement of Y against X (junctions a and b) nearest to the
// junctions coinciding; true when none agrees.
bool mergeOverlap(const std::string& X, const std::string& Y, std::string& leftA, std::string& rightA,
                  std::string& leftB, std::string& rightB, size_t a, size_t b);
// The union of X and Y (Y's first character at X position o) cut at both
// junctions.
void splitUnion(std::string& leftA, std::string& rightA, std::string& leftB, std::string& rightB, long o,
                const std::string& X, const std::string& Y, size_t a, size_t b);
// Re-packs the breakpoint from (left, right) and makes it a member of group g.
void joinGroup(PointMtStruct& p, GroupList& groups, const std::string& left, const std::string& right, int g,
               const PMUGroup::Member& member, PackingStore& store);

}  // namespace tnsv
