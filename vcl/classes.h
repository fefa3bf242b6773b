// Components and their ownership.
//
// A TComponent is created with an owner (or none) and joins the owner's list of components.
// Destroying an owner destroys what it owns in reverse order of creation, so that a component
// never outlives one created before it in the same owner. Destroying an owned component
// directly takes it out of its owner's list first.
#pragma once

#include <exception>
#include <functional>
#include <vector>

#include "vcl/sysutils.h"

class TObject {
 public:
  virtual ~TObject() = default;
};

// An event handler; Sender is the component that raised the event.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// Where a failure that escapes an event handler goes: the application object (vcl/forms.h)
// installs its HandleException here when it is created, so that controls need not know it.
extern void (*ApplicationHandleException)(TObject* Sender, std::exception_ptr Failure);

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const String& Name() const { return name_; }
  void SetName(String Value) { name_ = std::move(Value); }

  // The owned components, in order of creation.
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int Index) const { return components_.at(Index); }

 protected:
  // Destroys every owned component, the most recently created first. Owners whose own
  // teardown must come after their components' (a form and its window) call it first.
  void DestroyComponents();

 private:
  TComponent* owner_;
  String name_;
  std::vector<TComponent*> components_;
};
