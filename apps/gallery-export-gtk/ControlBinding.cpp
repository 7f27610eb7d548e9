/*
 * Ties the controls of a window model to GTK widgets, in both directions. The constructor finds or
 * creates a widget for each supported control, connects its signals and observes the control. A
 * model change runs show, which writes the control's state to the widget; a user action runs a
 * signal handler, which passes it to the control and so back to show. The `updating` flag in Bound
 * breaks the loop, since GTK emits the same signals for changes made by code. Access keys are
 * shared out across the window through accessKeyed.
 */
#include "ControlBinding.h"

#include <algorithm>
#include <set>
#include <string>

#include "WindowTexts.h"

namespace gallery_export_gtk {

using namespace Platform::UI;

// An empty name leaves the widget's present name as it is. The -1 ends GTK's property list.
void setAccessibleName(GtkWidget* widget, const std::string& name) {
  if (!widget || name.empty()) return;
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
}

// A labelled-by relation takes precedence over the label property, so it is cleared first;
// otherwise the name set here would not be the one read out.
void nameButton(GtkWidget* button, const std::string& title) {
  gtk_accessible_reset_relation(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
  setAccessibleName(button, withoutAccessKey(title));
}

// The link between one control and its widgets. Signal handlers and the observer keep its plain
// address, so it lives behind a unique_ptr and stays put while bound_ grows.
struct WindowBinding::Bound {
  WindowBinding* owner = nullptr;
  Control* control = nullptr;
  GtkWidget* widget = nullptr;
  std::vector<GtkWidget*> cells;  // a matrix's check buttons, row by row
  GtkStringList* items = nullptr;  // a popup's titles
  GtkWidget* choices = nullptr;    // a combo box's button offering its items
  GtkWidget* choiceList = nullptr;  // the box of the items' buttons in its popover
  std::vector<char> keys;  // the access keys of the titles shown (one per cell for a matrix)
  ObserverHandle observer;
  bool updating = false;  // the widget is being set from the model: its signals are not the user's
};

// The title with an access key not used by the window's other titles (the key this title had
// is kept when it still fits).
std::string WindowBinding::accessKeyed(Bound& b, std::size_t slot, const std::string& title) {
  // Gathers the keys this title may not use: the reserved ones and those of the other titles. A
  // stored 0 means a title has no key.
  std::set<char> taken = reserved_;
  for (const auto& other : bound_) {
    for (std::size_t i = 0; i < other->keys.size(); ++i) {
      // This slot's own key is left out, so showing the same title again does not find its letter
      // taken by itself.
      if ((other.get() != &b || i != slot) && other->keys[i]) taken.insert(other->keys[i]);
    }
  }
  if (b.keys.size() <= slot) b.keys.resize(slot + 1, 0);
  // The chosen key is found by comparing the set before and after withAccessKey. With {a, b}
  // before and {a, b, s} after, the slot stores s; if nothing was added it stays 0.
  const std::set<char> before = taken;
  const std::string keyed = withAccessKey(title, taken);
  b.keys[slot] = 0;
  for (char c : taken) {
    if (!before.count(c)) b.keys[slot] = c;
  }
  return keyed;
}

namespace {

using Bound = WindowBinding::Bound;

// Shows a title with its access key on a button or check button, named without the marks.
void showTitle(Bound& b, GtkWidget* w, std::size_t slot, const std::string& title) {
  const std::string keyed = b.owner->accessKeyed(b, slot, title);
  // In GTK 4 a check button is not a GtkButton, so it needs its own setters.
  if (GTK_IS_CHECK_BUTTON(w)) {
    gtk_check_button_set_label(GTK_CHECK_BUTTON(w), keyed.c_str());
    gtk_check_button_set_use_underline(GTK_CHECK_BUTTON(w), TRUE);
  } else {
    gtk_button_set_label(GTK_BUTTON(w), keyed.c_str());
    gtk_button_set_use_underline(GTK_BUTTON(w), TRUE);
  }
  nameButton(w, keyed);
}

// A name for the user (and assistive technologies): the title, else the placeholder.
std::string nameOf(Control& control) {
  if (auto* button = dynamic_cast<Button*>(&control); button && !button->title().empty()) return button->title();
  if (auto* field = dynamic_cast<TextField*>(&control); field && !field->placeholder().empty()) return field->placeholder();
  // This may be empty too, in which case setAccessibleName changes nothing.
  return control.toolTip();
}

// The part of show that applies to every kind of control; it runs before the part for the specific
// kind.
void showCommon(Bound& b) {
  gtk_widget_set_sensitive(b.widget, b.control->isEnabled());
  gtk_widget_set_visible(b.widget, !b.control->isHidden());
  if (!b.control->toolTip().empty()) gtk_widget_set_tooltip_text(b.widget, b.control->toolTip().c_str());
  // A button is named by its label already (a name set too would be read twice).
  if (!dynamic_cast<Button*>(b.control)) setAccessibleName(b.widget, nameOf(*b.control));
}

void showText(Bound& b) {
  auto& field = static_cast<TextField&>(*b.control);
  // A label has no editable text, so the rest of this function does not apply to it.
  if (GTK_IS_LABEL(b.widget)) {
    gtk_label_set_text(GTK_LABEL(b.widget), field.stringValue().c_str());
    return;
  }
  // While the user types, the model already holds the same text when show runs. Writing it again
  // would disturb the cursor, so only a real difference is written.
  if (field.stringValue() != gtk_editable_get_text(GTK_EDITABLE(b.widget))) {
    gtk_editable_set_text(GTK_EDITABLE(b.widget), field.stringValue().c_str());
  }
  // Other editables, such as a spin button, are not a GtkEntry and lack these two settings.
  if (GTK_IS_ENTRY(b.widget)) {
    gtk_entry_set_visibility(GTK_ENTRY(b.widget), !field.isSecure());
    gtk_entry_set_placeholder_text(GTK_ENTRY(b.widget), field.placeholder().c_str());
  }
  gtk_editable_set_editable(GTK_EDITABLE(b.widget), field.isEditable());
}

// Replaces the whole list in one splice: with 3 old titles and 2 new ones, 3 are removed at
// position 0 and 2 inserted. The string list copies the titles, so the pointers into the model
// need to last only for this call. The splice can move the selection, so it is set afterwards.
void showPopup(Bound& b) {
  auto& popup = static_cast<PopUpButton&>(*b.control);
  const guint old = g_list_model_get_n_items(G_LIST_MODEL(b.items));
  std::vector<const char*> titles;
  for (const auto& item : popup.items()) titles.push_back(item.title.c_str());
  titles.push_back(nullptr);
  gtk_string_list_splice(b.items, 0, old, titles.data());
  const auto selected = popup.indexOfSelectedItem();
  gtk_drop_down_set_selected(GTK_DROP_DOWN(b.widget), selected ? static_cast<guint>(*selected) : GTK_INVALID_LIST_POSITION);
}

// Walks the cells in the order the constructor created them, so `at` is row * columns + column: in
// a matrix of 4 columns, row 1 column 2 is button 6.
void showMatrix(Bound& b) {
  auto& matrix = static_cast<Matrix&>(*b.control);
  std::size_t at = 0;
  for (std::size_t r = 0; r < matrix.numberOfRows(); ++r) {
    for (std::size_t c = 0; c < matrix.numberOfColumns(); ++c, ++at) {
      // The buttons are created once, in the constructor. If the matrix has grown since, the cells
      // beyond them have no button to show.
      if (at >= b.cells.size()) return;
      const Matrix::Cell& cell = matrix.cellAt(r, c);
      GtkWidget* w = b.cells[at];
      // Untitled cells of a row are its levels (the ranking: no star, 1 star... 5 stars).
      std::string title = cell.title.get();
      if (title.empty()) {
        // Column 1 takes the singular text; another column puts its number into the plural one, so
        // column 3 passes "3".
        title = c == 1 ? windowText("WindowRatingOneStar") : formatText(windowText("WindowRatingStars"), {std::to_string(c)});
      }
      showTitle(b, w, at, title);
      // The chosen cell is the one checked (for the ranking: the minimum's level).
      const bool on = r == matrix.selectedRow() && c == matrix.selectedColumn();
      gtk_check_button_set_active(GTK_CHECK_BUTTON(w), on);
      gtk_widget_set_sensitive(w, cell.enabled.get());
    }
  }
}

void onChoice(GtkButton* button, gpointer data) {
  auto* b = static_cast<Bound*>(data);
  // The index is read before chooseItem, because a change there can run showChoices, which removes
  // this very button. Index 0 is stored as a null pointer and reads back as 0.
  const auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(button), "ov-choice"));
  gtk_menu_button_popdown(GTK_MENU_BUTTON(b->choices));
  static_cast<ComboBox&>(*b->control).chooseItem(index);
}

// A combo box's items as buttons in its popover; the button that opens it is usable only with
// items to offer.
void showChoices(Bound& b) {
  auto& combo = static_cast<ComboBox&>(*b.control);
  // A combo box whose widget is not editable was given no menu button in the constructor.
  if (!b.choices) return;
  while (GtkWidget* child = gtk_widget_get_first_child(b.choiceList)) gtk_box_remove(GTK_BOX(b.choiceList), child);
  for (std::size_t i = 0; i < combo.items().size(); ++i) {
    GtkWidget* item = gtk_button_new_with_label(combo.items()[i].c_str());
    gtk_widget_add_css_class(item, "flat");
    if (GtkWidget* label = gtk_button_get_child(GTK_BUTTON(item)); GTK_IS_LABEL(label)) {
      gtk_label_set_xalign(GTK_LABEL(label), 0);
    }
    setAccessibleName(item, combo.items()[i]);
    g_object_set_data(G_OBJECT(item), "ov-choice", GSIZE_TO_POINTER(i));
    g_signal_connect(item, "clicked", G_CALLBACK(onChoice), &b);
    gtk_box_append(GTK_BOX(b.choiceList), item);
  }
  const bool any = !combo.items().empty();
  // With nothing to offer, the tooltip and the accessible name say so, which explains the
  // insensitive button.
  const std::string name = any ? windowText("WindowAlbumNameChoices") : windowText("WindowNoAlbumNames");
  gtk_widget_set_sensitive(b.choices, any && combo.isEnabled());
  gtk_widget_set_visible(b.choices, !combo.isHidden());
  gtk_widget_set_tooltip_text(b.choices, name.c_str());
  setAccessibleName(b.choices, name);
}

// Maps the value onto the 0 to 1 that GTK expects: with a minimum of 0 and a maximum of 200, 50
// gives 0.25, and 250 gives 1.25, clamped to 1. An empty or reversed range gives 0 instead of a
// division by zero.
void showProgress(Bound& b) {
  auto& bar = static_cast<ProgressIndicator&>(*b.control);
  if (bar.isIndeterminate()) {
    // Each call moves the bar by one step, so the motion goes on only as long as the control keeps
    // notifying.
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(b.widget));
    return;
  }
  const double span = bar.maxValue() - bar.minValue();
  const double fraction = span > 0 ? (bar.doubleValue() - bar.minValue()) / span : 0;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(b.widget), std::clamp(fraction, 0.0, 1.0));
}

// Writes the control's whole state to its widget, whichever property changed. The flag must cover
// every setter below, or the handlers would take them for user actions.
void show(Bound& b) {
  b.updating = true;
  showCommon(b);
  Control& c = *b.control;
  // Checkbox is tested before Button, so that a control that is both is shown as a check button.
  // The constructor uses the same order, and the two must agree, because the casts here rely on
  // the widget made there.
  if (auto* check = dynamic_cast<Checkbox*>(&c)) {
    showTitle(b, b.widget, 0, check->title());
    gtk_check_button_set_active(GTK_CHECK_BUTTON(b.widget), check->state());
  } else if (auto* button = dynamic_cast<Button*>(&c)) {
    showTitle(b, b.widget, 0, button->title());
  } else if (dynamic_cast<TextField*>(&c)) {
    showText(b);
    if (dynamic_cast<ComboBox*>(&c)) showChoices(b);
  } else if (dynamic_cast<PopUpButton*>(&c)) {
    showPopup(b);
  } else if (dynamic_cast<Matrix*>(&c)) {
    showMatrix(b);
  } else if (dynamic_cast<ProgressIndicator*>(&c)) {
    showProgress(b);
  }
  b.updating = false;
}

void onClicked(GtkButton*, gpointer data) {
  auto* b = static_cast<Bound*>(data);
  if (!b->updating) b->control->performClick();
}

void onToggled(GtkCheckButton* w, gpointer data) {
  auto* b = static_cast<Bound*>(data);
  if (b->updating) return;
  auto& check = static_cast<Checkbox&>(*b->control);
  // GTK has already flipped the widget when this runs. The click is passed on only if the model
  // differs, so a toggle that merely matches the model does not flip it back.
  if (static_cast<bool>(gtk_check_button_get_active(w)) != check.state()) check.performClick();
  // Returns the widget to the model's state in case the click did not change it.
  show(*b);
}

void onChanged(GtkEditable* w, gpointer data) {
  auto* b = static_cast<Bound*>(data);
  if (b->updating) return;
  auto& field = static_cast<TextField&>(*b->control);
  // A copy is needed: typeText can lead back to show, which may replace the entry's text and with
  // it the string GTK returned.
  const std::string typed = gtk_editable_get_text(w);
  if (typed == field.stringValue()) return;
  // The control may accept, refuse or replace the text, so its value is compared with the typed
  // text afterwards.
  field.typeText(typed);
  // A refused or replaced edit shows what the field holds (after this signal).
  if (field.stringValue() != typed) {
    g_idle_add_once([](gpointer d) { show(*static_cast<Bound*>(d)); }, b);
  }
}

void onSelected(GObject* w, GParamSpec*, gpointer data) {
  auto* b = static_cast<Bound*>(data);
  if (b->updating) return;
  const guint index = gtk_drop_down_get_selected(GTK_DROP_DOWN(w));
  auto& popup = static_cast<PopUpButton&>(*b->control);
  // GTK reports no selection, for instance for an empty list; the model keeps its own.
  if (index == GTK_INVALID_LIST_POSITION) return;
  // A model without a selection differs from every index, so a first choice is passed on as well.
  if (popup.indexOfSelectedItem() != std::optional<std::size_t>(index)) popup.chooseItem(index);
}

void onCellToggled(GtkCheckButton* w, gpointer data) {
  auto* b = static_cast<Bound*>(data);
  auto& matrix = static_cast<Matrix&>(*b->control);
  // A radio group's cell is chosen when it turns on; any toggle of a row of levels chooses it.
  if (b->updating || (matrix.isRadio() && !gtk_check_button_get_active(w))) return;
  // The button's place in `cells` gives its row and column: with 6 columns, place 8 is row 1,
  // column 2.
  const auto at = static_cast<std::size_t>(std::find(b->cells.begin(), b->cells.end(), GTK_WIDGET(w)) - b->cells.begin());
  if (matrix.numberOfColumns() == 0) return;
  matrix.clickCell(at / matrix.numberOfColumns(), at % matrix.numberOfColumns());
  // Clicking the level already chosen unchecks its button in GTK; this checks it again and
  // unchecks the others.
  show(*b);
}

// Gives null for a missing id and also for an object of another type, so the caller can create a
// fitting widget instead. The builder keeps ownership of what it returns.
GtkWidget* fromBuilder(GtkBuilder* builder, const std::string& id, GType type) {
  if (!builder) return nullptr;
  GObject* object = gtk_builder_get_object(builder, id.c_str());
  return object && G_TYPE_CHECK_INSTANCE_TYPE(object, type) ? GTK_WIDGET(object) : nullptr;
}

}  // namespace

// Goes through the controls in the model's order. A widget from the builder stays where the file
// placed it; one without a parent is appended to `extras`, if given. The model must outlive the
// binding, which keeps plain pointers to its controls.
WindowBinding::WindowBinding(Window& model, GtkBuilder* builder, GtkBox* extras, std::set<char> reservedKeys)
    : model_(model), reserved_(std::move(reservedKeys)) {
  for (Control* control : model.controls()) {
    auto b = std::make_unique<Bound>();
    b->owner = this;
    b->control = control;
    const std::string& id = control->identifier();
    // The handlers need an address that stays valid after `b` is moved into bound_ at the end of
    // the loop.
    Bound* raw = b.get();
    if (dynamic_cast<Checkbox*>(control)) {
      b->widget = fromBuilder(builder, id, GTK_TYPE_CHECK_BUTTON);
      if (!b->widget) b->widget = gtk_check_button_new();
      g_signal_connect(b->widget, "toggled", G_CALLBACK(onToggled), raw);
    } else if (dynamic_cast<Button*>(control)) {
      b->widget = fromBuilder(builder, id, GTK_TYPE_BUTTON);
      if (!b->widget) b->widget = gtk_button_new();
      g_signal_connect(b->widget, "clicked", G_CALLBACK(onClicked), raw);
    } else if (auto* field = dynamic_cast<TextField*>(control)) {
      b->widget = fromBuilder(builder, id, GTK_TYPE_EDITABLE);
      if (!b->widget) b->widget = fromBuilder(builder, id, GTK_TYPE_LABEL);
      // Text that can be typed needs an entry, and secure text needs one for its hidden display;
      // other text is shown as a label.
      if (!b->widget) b->widget = field->isEditable() || field->isSecure() ? gtk_entry_new() : gtk_label_new("");
      if (GTK_IS_LABEL(b->widget)) gtk_label_set_wrap(GTK_LABEL(b->widget), TRUE);
      if (GTK_IS_EDITABLE(b->widget)) g_signal_connect(b->widget, "changed", G_CALLBACK(onChanged), raw);
      // Return in the field then activates the window's default widget.
      if (GTK_IS_ENTRY(b->widget)) gtk_entry_set_activates_default(GTK_ENTRY(b->widget), TRUE);
      if (dynamic_cast<ComboBox*>(control) && GTK_IS_EDITABLE(b->widget)) {
        // The items are offered by a menu button beside the field: the file's "<id>Choices", else one
        // placed with the extras.
        GObject* placed = builder ? gtk_builder_get_object(builder, (id + "Choices").c_str()) : nullptr;
        b->choices = placed && GTK_IS_MENU_BUTTON(placed) ? GTK_WIDGET(placed) : gtk_menu_button_new();
        // A button from the file keeps its own icon or label; only a bare one gets the arrow.
        if (!gtk_menu_button_get_icon_name(GTK_MENU_BUTTON(b->choices)) && !gtk_menu_button_get_label(GTK_MENU_BUTTON(b->choices))) {
          gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(b->choices), "pan-down-symbolic");
        }
        b->choiceList = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* scroller = gtk_scrolled_window_new();
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        // The list takes its natural height up to the limit on the next line and scrolls beyond
        // that.
        gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
        gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), 400);
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), b->choiceList);
        GtkWidget* popover = gtk_popover_new();
        gtk_popover_set_child(GTK_POPOVER(popover), scroller);
        gtk_menu_button_set_popover(GTK_MENU_BUTTON(b->choices), popover);
        if (!gtk_widget_get_parent(b->choices) && extras) gtk_box_append(extras, b->choices);
      }
    } else if (dynamic_cast<PopUpButton*>(control)) {
      b->items = gtk_string_list_new(nullptr);
      b->widget = fromBuilder(builder, id, GTK_TYPE_DROP_DOWN);
      if (!b->widget) {
        // gtk_drop_down_new takes over the reference to the list, while gtk_drop_down_set_model
        // adds its own, so only the other branch releases ours. Either way the drop-down keeps
        // `items` alive.
        b->widget = gtk_drop_down_new(G_LIST_MODEL(b->items), nullptr);
      } else {
        gtk_drop_down_set_model(GTK_DROP_DOWN(b->widget), G_LIST_MODEL(b->items));
        g_object_unref(b->items);
      }
      g_signal_connect(b->widget, "notify::selected", G_CALLBACK(onSelected), raw);
    } else if (auto* matrix = dynamic_cast<Matrix*>(control)) {
      b->widget = fromBuilder(builder, id, GTK_TYPE_BOX);
      if (!b->widget) b->widget = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
      GtkCheckButton* group = nullptr;
      for (std::size_t r = 0; r < matrix->numberOfRows(); ++r) {
        for (std::size_t c = 0; c < matrix->numberOfColumns(); ++c) {
          GtkWidget* cell = gtk_check_button_new();
          if (matrix->isRadio()) {
            // The first radio cell leads the group and the later ones join it, so GTK keeps at
            // most one checked across all rows.
            if (group) gtk_check_button_set_group(GTK_CHECK_BUTTON(cell), group);
            else group = GTK_CHECK_BUTTON(cell);
          }
          // Names the cell by its place, such as "rating-0-3" for an id of "rating", row 0 and
          // column 3.
          gtk_widget_set_name(cell, (id + "-" + std::to_string(r) + "-" + std::to_string(c)).c_str());
          gtk_box_append(GTK_BOX(b->widget), cell);
          g_signal_connect(cell, "toggled", G_CALLBACK(onCellToggled), raw);
          b->cells.push_back(cell);
        }
      }
    } else if (dynamic_cast<ProgressIndicator*>(control)) {
      b->widget = fromBuilder(builder, id, GTK_TYPE_PROGRESS_BAR);
      if (!b->widget) b->widget = gtk_progress_bar_new();
    } else {
      // A control of another kind gets no widget and no observer, and widgetFor does not find it.
      continue;
    }
    if (!gtk_widget_get_parent(b->widget) && extras) gtk_box_append(extras, b->widget);
    b->observer = control->addObserver([raw](Control&, ControlProperty) { show(*raw); });
    // The first display, since the observer hears only later changes. Controls handled earlier are
    // already in bound_, so their access keys count as taken here.
    show(*b);
    bound_.push_back(std::move(b));
  }
}

// Both the controls and the widgets must still exist here, as both are used to undo the
// connections.
WindowBinding::~WindowBinding() {
  for (auto& b : bound_) {
    b->control->removeObserver(b->observer);
    // Matching on the data pointer removes whichever handlers were connected with this Bound,
    // without keeping their ids.
    g_signal_handlers_disconnect_matched(b->widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, b.get());
    if (b->choiceList) {
      // The item buttons in the popover are widgets of their own, connected in showChoices, so
      // disconnecting the field does not cover them.
      for (GtkWidget* item = gtk_widget_get_first_child(b->choiceList); item; item = gtk_widget_get_next_sibling(item)) {
        g_signal_handlers_disconnect_matched(item, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, b.get());
      }
    }
    for (GtkWidget* cell : b->cells) g_signal_handlers_disconnect_matched(cell, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, b.get());
  }
}

// Gives null for an unknown identifier. For a matrix this is the box around the cells, and for a
// combo box the field, not its menu button.
GtkWidget* WindowBinding::widgetFor(const std::string& identifier) const {
  for (const auto& b : bound_) {
    if (b->control->identifier() == identifier) return b->widget;
  }
  return nullptr;
}

}  // namespace gallery_export_gtk
