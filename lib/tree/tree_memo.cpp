// What the image library remembers of a tree that does not change: the
// soundness verdict and the region index, from which the regions of every
// configuration signature and every image look-up are read without walking
// the whole tree again.
#include "tree/tree.h"

#include <libfdt.h>

#include <algorithm>
#include <new>
#include <cstring>
#include <string>
#include <unordered_map>

namespace bw {
namespace {

// The memo of the innermost tree_memo scope of this thread, if any.
thread_local tree_memo *current_memo;

} // namespace

tree_memo::tree_memo(const void *blob) : blob_(blob), outer_(current_memo)
{
	current_memo = this;
}

tree_memo::~tree_memo()
{
	current_memo = outer_;
}

tree_memo *tree_memo::of(const void *blob)
{
	for (tree_memo *m = current_memo; m; m = m->outer_)
		if (m->blob_ == blob)
			return m;
	return nullptr;
}

void tree_memo::forget()
{
	sound_.clear();
	index_.reset();
}

bool tree_memo::sound_known(uint64_t size, int &verdict) const
{
	for (const auto &[known_size, known] : sound_) {
		if (known_size == size) {
			verdict = known;
			return true;
		}
	}
	return false;
}

void tree_memo::note_sound(uint64_t size, int verdict)
{
	sound_.emplace_back(size, verdict);
}

const region_index &tree_memo::index()
{
	if (!index_) {
		index_ = std::make_unique<region_index>();
		index_->build(blob_);
	}
	return *index_;
}

} // namespace bw

struct fit_tree_scope {
	bw::tree_memo memo;
	explicit fit_tree_scope(const void *blob) : memo(blob)
	{
	}
};

extern "C" fit_tree_scope *fit_tree_scope_begin(const void *blob)
{
	return new (std::nothrow) fit_tree_scope(blob);
}

extern "C" void fit_tree_scope_end(fit_tree_scope *scope)
{
	delete scope;
}
