// ./lab NAME --rules: each rule of a lab's task, with the check that decides it and the
// record that check reads, as the lab's words list them.
#include <cstdio>

#include "lab.hpp"

namespace lab {

static void out(const std::string &line) {
  printf("%s\n", line.c_str());
}

static void say(const std::string &name, const Vars &vars, size_t width,
                const std::string &indent = "") {
  for (const std::string &line : words::text(name, vars, width - 1 - indent.size()))
    out(line.empty() ? line : indent + line);
}

// The rules of a lab's task, as its words list them: a paragraph a rule, whose first line
// is "check: record" (or "none: why no check can") and the rest the rule.
struct Rule {
  std::string check, record, text;
};

static std::vector<Rule> rules_of(const Lab &lab) {
  std::vector<Rule> rules;
  bool fresh = true;
  for (const std::string &line : words::has(lab.name + ".rules") ? words::text(lab.name + ".rules")
                                                                 : std::vector<std::string>{}) {
    if (line.empty()) {
      fresh = true;
    } else if (fresh) {
      size_t colon = line.find(": ");
      rules.push_back({line.substr(0, colon),
                       colon == std::string::npos ? "" : line.substr(colon + 2), ""});
      fresh = false;
    } else {
      rules.back().text += (rules.back().text.empty() ? "" : " ") + line;
    }
  }
  return rules;
}

int list_rules(const Lab &lab, size_t width) {
  say("lab.rules", {{"name", lab.name}}, width);
  int number = 0;
  for (const Rule &r : rules_of(lab)) {
    out("");
    Vars vars = {{"check", r.check}, {"record", r.record}, {"why", r.record}};
    std::string label = std::to_string(++number) + ". ";
    label = std::string(label.size() < 4 ? 4 - label.size() : 0, ' ') + label;
    std::vector<std::string> rule = words::fill({r.text}, {}, width - 1 - label.size());
    for (size_t i = 0; i < rule.size(); ++i)
      out((i == 0 ? label : std::string(label.size(), ' ')) + rule[i]);
    say(r.check == "none" ? "lab.rule_unjudged" : "lab.rule_check", vars, width,
        std::string(label.size(), ' '));
  }
  out("");
  if (!lab.given.empty())
    say("lab.rules_given", {{"checks", joined(lab.given)}}, width);
  say("lab.rules_scoring", {}, width);
  return 0;
}

}  // namespace lab
