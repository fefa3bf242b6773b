/*
 * Keeps each component and its owner's list in step: construction appends, destruction erases, and
 * an owner deletes from the back.
 */
#include "vcl/classes.h"

#include <algorithm>

void (*ApplicationHandleException)(TObject* Sender, std::exception_ptr Failure) = nullptr;

TComponent::TComponent(TComponent* AOwner) : owner_(AOwner) {
  if (owner_ != nullptr) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  if (owner_ != nullptr) std::erase(owner_->components_, this);
}

void TComponent::DestroyComponents() {
  // Tested anew each pass, since a destructor may delete siblings.
  while (!components_.empty()) {
    TComponent* last = components_.back();
    components_.pop_back();
    last->owner_ = nullptr;  // already out of our list
    delete last;
  }
}
