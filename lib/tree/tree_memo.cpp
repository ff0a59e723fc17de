// SPDX-License-Identifier: BSD-2-Clause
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

void tree_memo::forget()
{
	sound_count_ = 0;
	index_.reset();
}

int tree_memo::sound(uint64_t size)
{
	for (int i = 0; i < sound_count_; i++)
		if (sound_[size_t(i)].first == size)
			return sound_[size_t(i)].second;
	const int verdict = fdt_check_sound(blob_, size);
	if (sound_count_ < int(sound_.size()))
		sound_[size_t(sound_count_++)] = {size, verdict};
	return verdict;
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

// The handle of the C interface: a memo its caller owns and passes on.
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

bw::tree_memo *bw::memo_of(fit_tree_scope *scope, const void *blob)
{
	return scope && scope->memo.blob() == blob ? &scope->memo : nullptr;
}
