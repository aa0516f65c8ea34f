// The hand-over of work between walkers (walker.h). A walker that has
// more than it reads at once gives the shallowest level it holds, which is
// the most work to give, to one that waits, through a small fixed queue;
// the walk ends when no walker has work and the queue is empty, or at the
// first failure, which stops every walker. What it cannot: take work from
// a walker that does not offer it; a walker offers only between entries.

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "walker.h"

namespace {

// Moves a level into another place: its fields and the part of its listing
// not yet visited, never the whole buffer, which would only cost memory.
void MoveLevel(Level* to, const Level& from) {
  to->fd = from.fd;
  to->used = from.used - from.next;
  to->next = 0;
  std::memcpy(to->listing, from.listing + from.next,
              static_cast<std::size_t>(to->used));
  to->unseen = from.unseen;
  to->depth = from.depth;
  to->device = from.device;
  to->inode = from.inode;
}

// Hands a level to a walker that is waiting for work. Returns false when
// none is, and the caller keeps it.
bool Share(Walk* walk, const Level& level) {
  pthread_mutex_lock(&walk->lock);
  const bool shared = !walk->done && walk->count < kQueueSize &&
                      walk->count < walk->waiting.load();
  if (shared) {
    MoveLevel(&walk->queue[(walk->head + walk->count) % kQueueSize], level);
    ++walk->count;
    pthread_cond_signal(&walk->changed);
  }
  pthread_mutex_unlock(&walk->lock);
  return shared;
}

}  // namespace

void Stop(Walk* walk, bool restart) {
  pthread_mutex_lock(&walk->lock);
  if (restart) {
    walk->restart.store(true);
  } else {
    walk->failed.store(true);
  }
  walk->done = true;
  pthread_cond_broadcast(&walk->changed);
  pthread_mutex_unlock(&walk->lock);
}

void GiveAway(Walker* walker, int* depth) {
  if (walker->walk->waiting.load(std::memory_order_relaxed) == 0) return;
  for (int i = 0; i < *depth; ++i) {
    Level* level = &walker->levels[i];
    if (level->unseen == 0) continue;
    if (!Share(walker->walk, *level)) return;
    std::memmove(level, level + 1,
                 sizeof(Level) * static_cast<std::size_t>(*depth - i - 1));
    --*depth;
    if (walker->current_level == i) {
      walker->current_level = -1;
    } else if (walker->current_level > i) {
      --walker->current_level;
    }
    return;
  }
}

bool TakeWork(Walker* walker, bool holding) {
  Walk* walk = walker->walk;
  pthread_mutex_lock(&walk->lock);
  if (holding) --walk->busy;
  while (walk->count == 0 && !walk->done) {
    if (walk->busy == 0) {
      walk->done = true;
      pthread_cond_broadcast(&walk->changed);
      break;
    }
    walk->waiting.fetch_add(1);
    pthread_cond_wait(&walk->changed, &walk->lock);
    walk->waiting.fetch_sub(1);
  }
  const bool taken = !walk->done;
  if (taken) {
    MoveLevel(&walker->levels[0], walk->queue[walk->head]);
    walk->head = (walk->head + 1) % kQueueSize;
    --walk->count;
    ++walk->busy;
  }
  pthread_mutex_unlock(&walk->lock);
  if (!taken || walker->inotify_fd >= 0) return taken;

  walker->inotify_fd = inotify_init1(IN_CLOEXEC);
  if (walker->inotify_fd >= 0) return true;
  // The kernel's limit of instances, or of descriptors: the others walk.
  pthread_mutex_lock(&walk->lock);
  walk->head = (walk->head + kQueueSize - 1) % kQueueSize;
  MoveLevel(&walk->queue[walk->head], walker->levels[0]);
  ++walk->count;
  --walk->busy;
  pthread_cond_broadcast(&walk->changed);
  pthread_mutex_unlock(&walk->lock);
  return false;
}
