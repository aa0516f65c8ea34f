#pragma once

// The Linux watch: the top directory's inotify watch and, for a subtree,
// the parallel walk that arms a watch on every directory below it. The
// kernel serialises the watches added to one inotify instance, so each
// walker thread has an instance of its own; walkers, their threads, their
// memory and their instances are taken only as the tree proves big enough
// to need them. The threads exist only while the walk runs; nothing of the
// tree stays held once it returns.

#include <cstdint>

#include "instances.h"

// Arms the watch of the directory open as top_fd and, with subtree, of
// every directory below it, each for the kinds of change in the filter,
// and fills set. The calling thread walks too, and is left in the top or
// another directory of it. Events of instances that the walk closes before
// it returns are judged by the rule book (rules.h), and set->changed tells
// whether one ended the wait. Returns false, with nothing held, when the
// top or a directory below it could not be watched for a reason other than
// those that pass it over, or the tree is deeper than kMaxDepth; and false
// too once arming.stop is set, with what was armed by then left in set.
bool ArmWatch(int top_fd, bool subtree, const Arming& arming, InotifySet* set);
