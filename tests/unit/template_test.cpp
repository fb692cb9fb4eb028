#include "platform/template/template.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quillon::platform::tmpl {
namespace {

Data Link(std::string address, std::string text) {
  Data link;
  link.Set("Address", std::move(address)).Set("Text", std::move(text));
  return link;
}

Data Page(List links) {
  Data page;
  page.Set("Name", "quillon").Set("Version", "1.0.0").Set("Links", std::move(links));
  return page;
}

TEST(TemplateTest, Renders) {
  struct Case {
    std::string name;
    std::string text;
    Data data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain text passes through", "no actions\n\there", Page({}), "no actions\n\there"},
      {"empty template", "", Page({}), ""},
      {"one field", "<h1>{{.Name}}</h1>", Page({}), "<h1>quillon</h1>"},
      {"field used twice", "{{.Name}}/{{.Name}}", Page({}), "quillon/quillon"},
      {"spaces inside braces", "{{ .Version }}|{{\t.Name\n}}", Page({}), "1.0.0|quillon"},
      {"adjacent actions", "{{.Name}}{{.Version}}", Page({}), "quillon1.0.0"},
      {"range over no items", "[{{range .Links}}<a>{{.Text}}</a>{{end}}]", Page({}), "[]"},
      {"range over one item", "[{{range .Links}}<a href=\"{{.Address}}\">{{.Text}}</a>{{end}}]",
       Page({Link("/metrics", "Metrics")}), "[<a href=\"/metrics\">Metrics</a>]"},
      {"range over two items keeps order",
       "{{range .Links}}\n\t<li>{{.Address}}={{.Text}}</li>{{end}}\n",
       Page({Link("/a", "A"), Link("/b", "B")}), "\n\t<li>/a=A</li>\n\t<li>/b=B</li>\n"},
      {"nested range", "{{range .Outer}}({{range .Inner}}{{.V}}{{end}}){{end}}",
       Data().Set("Outer",
                  List{Data().Set("Inner", List{Data().Set("V", "1"), Data().Set("V", "2")}),
                       Data().Set("Inner", List{})}),
       "(12)()"},
      {"quotes and angle brackets are not escaped", "<a href=\"{{.Address}}\">{{.Text}}</a>",
       Link("/x\"><script>alert('&')</script>", "<b>\"bold\"</b> & 'so'"),
       "<a href=\"/x\"><script>alert('&')</script>\"><b>\"bold\"</b> & 'so'</a>"},
      {"braces inside a value are not actions", "{{.Name}}", Data().Set("Name", "{{.Other}}"),
       "{{.Other}}"},
      {"single braces are text", "a { b } c }} d", Data(), "a { b } c }} d"},
      {"setting a name again replaces it", "{{.Name}}", Data().Set("Name", "a").Set("Name", "b"),
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Template> tmpl = Template::Parse("test", c.text);
    ASSERT_TRUE(tmpl.has_value()) << tmpl.error().Message();
    std::string out;
    Error error = tmpl->Execute(out, c.data);
    ASSERT_FALSE(error) << error.Message();
    EXPECT_EQ(out, c.want);
  }
}

TEST(TemplateTest, ParseErrors) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unclosed action", "<p>\n{{.Name</p>", "template: page:2: unclosed action"},
      {"unclosed action at the end", "ok {{", "template: page:1: unclosed action"},
      {"missing end", "a\nb {{range .Links}}\n{{.Text}}\n",
       "template: page:2: unexpected EOF: {{range}} without {{end}}"},
      {"missing inner end", "{{range .A}}{{range .B}}{{end}}",
       "template: page:1: unexpected EOF: {{range}} without {{end}}"},
      {"end without range", "x\ny\n{{end}}", "template: page:3: unexpected {{end}}"},
      {"empty action", "{{ }}", "template: page:1: empty action"},
      {"dot alone", "{{.}}", "template: page:1: bad field name \".\""},
      {"bad field name", "{{.Na-me}}", "template: page:1: bad field name \".Na-me\""},
      {"field name starting with a digit", "{{.1x}}", "template: page:1: bad field name \".1x\""},
      {"range without a field", "{{range}}{{end}}",
       "template: page:1: expected a field such as .Name, found \"\""},
      {"range over a word", "{{range Links}}{{end}}",
       "template: page:1: expected a field such as .Name, found \"Links\""},
      {"unknown action", "{{if .Name}}", "template: page:1: unsupported action \"if .Name\""},
      {"end with an operand", "{{range .A}}{{end .A}}",
       "template: page:1: unsupported action \"end .A\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Template> tmpl = Template::Parse("page", c.text);
    ASSERT_FALSE(tmpl.has_value());
    EXPECT_EQ(tmpl.error().Message(), c.want);
  }
}

TEST(TemplateTest, ExecuteErrors) {
  struct Case {
    std::string name;
    std::string text;
    Data data;
    std::string want_error;
    std::string want_partial;
  };
  const std::vector<Case> cases = {
      {"unknown field", "<h1>\n  {{.Title}}</h1>", Page({}),
       "template: page:2:3: executing \"page\" at <.Title>: can't evaluate field Title",
       "<h1>\n  "},
      {"unknown list", "a{{range .Items}}x{{end}}", Page({}),
       "template: page:1:2: executing \"page\" at <.Items>: can't evaluate field Items", "a"},
      {"field of the outer data is not visible inside range",
       "{{range .Links}}{{.Text}} {{.Name}}{{end}}", Page({Link("/m", "M")}),
       "template: page:1:27: executing \"page\" at <.Name>: can't evaluate field Name", "M "},
      {"list printed as text", "{{.Links}}", Page({}),
       "template: page:1:1: executing \"page\" at <.Links>: field Links is a list, not text", ""},
      {"range over text", "{{range .Name}}{{end}}", Page({}),
       "template: page:1:1: executing \"page\" at <.Name>: range can't iterate over text field "
       "Name",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Template> tmpl = Template::Parse("page", c.text);
    ASSERT_TRUE(tmpl.has_value()) << tmpl.error().Message();
    std::string out;
    Error error = tmpl->Execute(out, c.data);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.Message(), c.want_error);
    EXPECT_EQ(out, c.want_partial);
  }
}

TEST(TemplateTest, ExecuteAppendsAndIsReusable) {
  Result<Template> tmpl = Template::Parse("page", "{{range .Links}}{{.Text}};{{end}}");
  ASSERT_TRUE(tmpl.has_value());
  std::string out = "head:";
  ASSERT_FALSE(tmpl->Execute(out, Page({Link("/a", "A")})));
  ASSERT_FALSE(tmpl->Execute(out, Page({Link("/b", "B"), Link("/c", "C")})));
  EXPECT_EQ(out, "head:A;B;C;");
}

TEST(TemplateTest, ConcurrentExecutionsAgree) {
  Result<Template> tmpl = Template::Parse("page", "{{.Name}}{{range .Links}}<{{.Text}}>{{end}}");
  ASSERT_TRUE(tmpl.has_value());
  const Data data = Page({Link("/a", "A"), Link("/b", "B")});
  std::vector<std::string> outs(4);
  std::vector<std::thread> threads;
  for (std::string& out : outs) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) ASSERT_FALSE(tmpl->Execute(out, data));
    });
  }
  for (std::thread& t : threads) t.join();
  std::string want;
  for (int i = 0; i < 200; ++i) want += "quillon<A><B>";
  for (const std::string& out : outs) EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace quillon::platform::tmpl
