#include "internal/server/landpage.h"

#include <utility>

#include "platform/template/template.h"

namespace quillon::server {
namespace {

// Tabs and newlines are kept in the output; browsers ignore them.
constexpr std::string_view kPageTemplate = R"html(
<!DOCTYPE html>
<html lang="en">
<head>
	<meta charset="UTF-8">
	<meta name="viewport" content="width=device-width, initial-scale=1.0">
	<link rel="icon" type="image/x-icon" href="/favicon.ico">
	<title>{{.Name}}</title>
	<style>
{{.CSS}}
	</style>
</head>
<body>
	<h1>{{.Name}}</h1>
	<ul>
		{{range .Links}}
		<li><a href="{{.Address}}">{{.Text}}</a></li>
		{{end}}
	</ul>
	<p class="version">Version: {{.Version}}</p>
</body>
</html>
)html";

constexpr std::string_view kStyleSheet =
    R"css(/* Base: one centred column that fills the viewport. */
html {
	-webkit-text-size-adjust: 100%;
	text-size-adjust: 100%;
}

* {
	margin: 0;
	padding: 0;
	box-sizing: border-box;
}

body {
	font-family: Arial, sans-serif;
	font-size: 18px;
	line-height: 1.8;
	color: #ffffff;
	-webkit-font-smoothing: antialiased;
	min-height: 100vh;
	display: flex;
	flex-direction: column;
	justify-content: center;
	align-items: center;
	text-align: center;
	padding: 40px 20px;
	overflow-x: hidden;
	background: linear-gradient(45deg, #6e7dff, #00b5e2);
	background-attachment: fixed;
}

h1 {
	font-size: 4.5em;
	font-weight: bold;
	color: #ffffff;
	text-shadow: 2px 4px 10px rgba(0, 0, 0, 0.3);
	letter-spacing: 2px;
	margin-bottom: 10px;
}

h2 {
	font-size: 2.2em;
	font-weight: bold;
	color: #ffffff;
	text-shadow: 1px 2px 6px rgba(0, 0, 0, 0.25);
	letter-spacing: 1px;
	margin: 30px 0 15px;
}

ul {
	list-style: none;
	display: flex;
	flex-direction: column;
	align-items: center;
	width: 100%;
	margin: 50px 0;
}

li {
	width: 80%;
	max-width: 600px;
	margin: 15px 0;
	padding: 25px;
	font-size: 1.6em;
	overflow-wrap: break-word;
	background: rgba(255, 255, 255, 0.15);
	border-radius: 20px;
	-webkit-backdrop-filter: blur(10px);
	backdrop-filter: blur(10px);
	box-shadow: 0 4px 15px rgba(0, 0, 0, 0.1);
	transition: transform 0.3s ease, box-shadow 0.3s ease;
}

li:hover {
	transform: translateY(-5px) scale(1.05);
	box-shadow: 0 12px 30px rgba(0, 0, 0, 0.25);
}

a {
	display: inline-block;
	color: #ffffff;
	font-weight: bold;
	font-size: 1.5em;
	text-decoration: none;
	padding: 12px 25px;
	border-radius: 12px;
	background: rgba(255, 255, 255, 0.2);
	transition: transform 0.3s ease, background 0.3s ease;
}

a:hover {
	background: rgba(255, 255, 255, 0.35);
	transform: scale(1.1);
}

a:focus-visible,
button:focus-visible {
	outline: 3px solid rgba(255, 255, 255, 0.8);
	outline-offset: 4px;
}

p {
	font-size: 1.5em;
	color: #e0e0e0;
	max-width: 800px;
	margin: 20px auto;
}

.version {
	font-size: 1.3em;
	color: #f0f0f0;
	margin-top: 50px;
}

button {
	font-family: inherit;
	font-size: 1.2em;
	font-weight: bold;
	color: #ffffff;
	padding: 12px 30px;
	border: none;
	border-radius: 12px;
	background: rgba(255, 255, 255, 0.2);
	cursor: pointer;
	transition: transform 0.3s ease, background 0.3s ease;
}

button:hover {
	background: rgba(255, 255, 255, 0.35);
	transform: scale(1.05);
}

button:active {
	transform: scale(0.98);
}

button:disabled {
	opacity: 0.5;
	cursor: not-allowed;
	transform: none;
}

::selection {
	color: #ffffff;
	background: rgba(0, 0, 0, 0.25);
}

@media (max-width: 768px) {
	h1 {
		font-size: 3.5em;
	}

	li {
		width: 90%;
		font-size: 1.4em;
	}
}

/* The same rules again, with the looping animations. This one comes
   last, so where the two differ it wins. The loops move the
   translate and scale properties, which add to the transform that
   hover sets instead of replacing it. */
html {
	-webkit-text-size-adjust: 100%;
	text-size-adjust: 100%;
}

* {
	margin: 0;
	padding: 0;
	box-sizing: border-box;
}

body {
	font-family: Arial, sans-serif;
	font-size: 18px;
	line-height: 1.8;
	color: #ffffff;
	-webkit-font-smoothing: antialiased;
	min-height: 100vh;
	display: flex;
	flex-direction: column;
	justify-content: center;
	align-items: center;
	text-align: center;
	padding: 40px 20px;
	overflow-x: hidden;
	background: linear-gradient(45deg, #6e7dff, #00b5e2);
	background-attachment: fixed;
	animation: gradientShift 8s ease-in-out infinite;
}

h1 {
	font-size: 4.5em;
	font-weight: bold;
	color: #ffffff;
	text-shadow: 2px 4px 10px rgba(0, 0, 0, 0.3);
	letter-spacing: 2px;
	margin-bottom: 10px;
	animation: bob 3s ease-in-out infinite;
}

h2 {
	font-size: 2.2em;
	font-weight: bold;
	color: #ffffff;
	text-shadow: 1px 2px 6px rgba(0, 0, 0, 0.25);
	letter-spacing: 1px;
	margin: 30px 0 15px;
}

ul {
	list-style: none;
	display: flex;
	flex-direction: column;
	align-items: center;
	width: 100%;
	margin: 50px 0;
}

li {
	width: 80%;
	max-width: 600px;
	margin: 15px 0;
	padding: 25px;
	font-size: 1.6em;
	overflow-wrap: break-word;
	background: rgba(255, 255, 255, 0.15);
	border-radius: 20px;
	-webkit-backdrop-filter: blur(10px);
	backdrop-filter: blur(10px);
	box-shadow: 0 4px 15px rgba(0, 0, 0, 0.1);
	transition: transform 0.3s ease, box-shadow 0.3s ease;
	animation: float 5s ease-in-out infinite;
}

li:hover {
	transform: translateY(-5px) scale(1.05);
	box-shadow: 0 12px 30px rgba(0, 0, 0, 0.25);
}

a {
	display: inline-block;
	color: #ffffff;
	font-weight: bold;
	font-size: 1.5em;
	text-decoration: none;
	padding: 12px 25px;
	border-radius: 12px;
	background: rgba(255, 255, 255, 0.2);
	transition: transform 0.3s ease, background 0.3s ease;
	animation: pulse 3s ease-in-out infinite;
}

a:hover {
	background: rgba(255, 255, 255, 0.35);
	transform: scale(1.1);
	animation: none;
}

a:focus-visible,
button:focus-visible {
	outline: 3px solid rgba(255, 255, 255, 0.8);
	outline-offset: 4px;
}

p {
	font-size: 1.5em;
	color: #e0e0e0;
	max-width: 800px;
	margin: 20px auto;
}

.version {
	font-size: 1.3em;
	color: #f0f0f0;
	margin-top: 50px;
}

button {
	font-family: inherit;
	font-size: 1.2em;
	font-weight: bold;
	color: #ffffff;
	padding: 12px 30px;
	border: none;
	border-radius: 12px;
	background: rgba(255, 255, 255, 0.2);
	cursor: pointer;
	transition: transform 0.3s ease, background 0.3s ease;
}

button:hover {
	background: rgba(255, 255, 255, 0.35);
	transform: scale(1.05);
}

button:active {
	transform: scale(0.98);
}

button:disabled {
	opacity: 0.5;
	cursor: not-allowed;
	transform: none;
}

::selection {
	color: #ffffff;
	background: rgba(0, 0, 0, 0.25);
}

@media (max-width: 768px) {
	h1 {
		font-size: 3.5em;
	}

	li {
		width: 90%;
		font-size: 1.4em;
	}
}

@keyframes gradientShift {
	0% {
		background-image: linear-gradient(45deg, #6e7dff, #00b5e2);
	}
	50% {
		background-image: linear-gradient(45deg, #00b5e2, #6e7dff);
	}
	100% {
		background-image: linear-gradient(45deg, #6e7dff, #00b5e2);
	}
}

@keyframes bob {
	0%, 100% {
		transform: translateY(0);
	}
	50% {
		transform: translateY(-10px);
	}
}

@keyframes float {
	0%, 100% {
		translate: 0 0;
	}
	50% {
		translate: 0 -10px;
	}
}

@keyframes pulse {
	0%, 100% {
		scale: 1;
	}
	50% {
		scale: 1.05;
	}
}
)css";

platform::tmpl::Data ToData(const LandingPageConfig& config) {
  platform::tmpl::List links;
  links.reserve(config.Links.size());
  for (const LandingPageLinks& link : config.Links) {
    platform::tmpl::Data item;
    item.Set("Address", link.Address).Set("Text", link.Text);
    links.push_back(std::move(item));
  }
  platform::tmpl::Data data;
  data.Set("CSS", config.CSS)
      .Set("Name", config.Name)
      .Set("Links", std::move(links))
      .Set("Version", config.Version);
  return data;
}

}  // namespace

std::string_view DefaultLandingPageCSS() { return kStyleSheet; }

Result<LandingPageHandler> NewLandingPage(std::string_view css, std::string_view name,
                                          const std::vector<LandingPageLinks>& links,
                                          std::string_view version) {
  LandingPageConfig config{
      .CSS = std::string(css.empty() ? kStyleSheet : css),
      .Name = std::string(name),
      .Links = links,
      .Version = std::string(version),
  };
  Result<platform::tmpl::Template> page =
      platform::tmpl::Template::Parse("landingPage", kPageTemplate);
  if (!page) return std::unexpected(page.error());
  LandingPageHandler handler;
  if (Error error = page->Execute(handler.landingPage, ToData(config))) {
    return std::unexpected(error);
  }
  return handler;
}

void LandingPageHandler::ServeHTTP(platform::http::ResponseWriter& writer,
                                   const platform::http::Request& request) const {
  if (request.Path() != "/") {
    platform::http::NotFound(writer);
    return;
  }
  writer.SetHeader("Content-Type", "text/html; charset=UTF-8");
  writer.WriteHeader(200);
  writer.Write(landingPage);
}

}  // namespace quillon::server
