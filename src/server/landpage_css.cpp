#include "server/landpage.h"

namespace server {

// The rule set is written twice: the second copy repeats every rule with
// endless animations added and, coming later, is the one in force.
const char* const kDefaultCSS = R"(
* {
	box-sizing: border-box;
}
html {
	scroll-behavior: smooth;
}
body {
	font-family: Arial, sans-serif;
	font-size: 18px;
	line-height: 1.8;
	color: #fff;
	background: linear-gradient(45deg, #6e7dff, #00b5e2);
	margin: 0;
	padding: 0;
	text-align: center;
	min-height: 100vh;
	display: flex;
	flex-direction: column;
	justify-content: center;
	align-items: center;
}
h1 {
	font-size: 4.5em;
	font-weight: bold;
	color: #fff;
	margin: 20px 0;
	text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
	animation: dropIn 1s ease-out;
}
h2 {
	font-size: 2.8em;
	font-weight: 500;
	color: #f0f0f0;
	text-shadow: 2px 2px 8px rgba(0, 0, 0, 0.2);
	animation: fadeIn 1s ease-out;
}
ul {
	list-style: none;
	padding: 0;
	margin: 50px 0;
	display: flex;
	flex-direction: column;
	align-items: center;
}
li {
	width: 80%;
	max-width: 600px;
	background: rgba(255, 255, 255, 0.15);
	border-radius: 20px;
	margin: 15px 0;
	padding: 25px;
	font-size: 1.6em;
	backdrop-filter: blur(10px);
	-webkit-backdrop-filter: blur(10px);
	cursor: pointer;
	transition: transform 0.4s ease, box-shadow 0.4s ease;
}
li:hover {
	background: rgba(255, 255, 255, 0.2);
	transform: translateY(-5px) scale(1.05);
	box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
}
a {
	color: #fff;
	letter-spacing: 0.5px;
	font-weight: bold;
	font-size: 1.5em;
	text-decoration: none;
	border-radius: 12px;
	padding: 12px 25px;
	background: rgba(255, 255, 255, 0.15);
	display: inline-block;
	transition: background 0.3s ease, transform 0.3s ease;
}
a:hover {
	background: rgba(255, 255, 255, 0.25);
	transform: scale(1.1);
}
p {
	font-size: 1.5em;
	color: #e0e0e0;
	max-width: 800px;
	margin: 20px auto 0;
	text-align: center;
}
p.version {
	font-size: 1.3em;
	color: #f0f0f0;
	margin-top: 50px;
}
button {
	font-size: 1.4em;
	border: none;
	border-radius: 12px;
	padding: 12px 25px;
	background: rgba(255, 255, 255, 0.2);
	color: #fff;
	cursor: pointer;
	box-shadow: 0 4px 12px rgba(0, 0, 0, 0.15);
	transition: transform 0.3s ease;
}
button:hover {
	transform: scale(1.1);
}
@media (max-width: 768px) {
	h1 { font-size: 3.5em; }
	h2 { font-size: 2.2em; }
	li { width: 90%; font-size: 1.4em; }
}
@keyframes dropIn {
	from { opacity: 0; transform: translateY(-20px); }
	to { opacity: 1; transform: translateY(0); }
}
@keyframes fadeIn {
	from { opacity: 0; transform: translateY(20px); }
	to { opacity: 1; transform: translateY(0); }
}
* {
	box-sizing: border-box;
}
html {
	scroll-behavior: smooth;
}
body {
	font-family: Arial, sans-serif;
	font-size: 18px;
	line-height: 1.8;
	color: #fff;
	background: linear-gradient(45deg, #6e7dff, #00b5e2);
	background-size: 200% 200%;
	margin: 0;
	padding: 0;
	text-align: center;
	min-height: 100vh;
	display: flex;
	flex-direction: column;
	justify-content: center;
	align-items: center;
	animation: gradientShift 16s ease infinite;
}
h1 {
	font-size: 4.5em;
	font-weight: bold;
	color: #fff;
	margin: 20px 0;
	text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
	animation: bounce 3s ease-in-out infinite;
}
h2 {
	font-size: 2.8em;
	font-weight: 500;
	color: #f0f0f0;
	text-shadow: 2px 2px 8px rgba(0, 0, 0, 0.2);
	animation: fadeIn 2s ease-in-out infinite alternate;
}
ul {
	list-style: none;
	padding: 0;
	margin: 50px 0;
	display: flex;
	flex-direction: column;
	align-items: center;
}
li {
	width: 80%;
	max-width: 600px;
	background: rgba(255, 255, 255, 0.15);
	border-radius: 20px;
	margin: 15px 0;
	padding: 25px;
	font-size: 1.6em;
	backdrop-filter: blur(10px);
	-webkit-backdrop-filter: blur(10px);
	cursor: pointer;
	transition: transform 0.4s ease, box-shadow 0.4s ease;
	animation: float 5s ease-in-out infinite alternate;
}
li:hover {
	background: rgba(255, 255, 255, 0.2);
	transform: translateY(-5px) scale(1.05);
	box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
}
a {
	color: #fff;
	letter-spacing: 0.5px;
	font-weight: bold;
	font-size: 1.5em;
	text-decoration: none;
	border-radius: 12px;
	padding: 12px 25px;
	background: rgba(255, 255, 255, 0.15);
	display: inline-block;
	transition: background 0.3s ease, transform 0.3s ease;
	animation: pulse 3s ease-in-out infinite;
}
a:hover {
	background: rgba(255, 255, 255, 0.25);
	transform: scale(1.1);
}
p {
	font-size: 1.5em;
	color: #e0e0e0;
	max-width: 800px;
	margin: 20px auto 0;
	text-align: center;
}
p.version {
	font-size: 1.3em;
	color: #f0f0f0;
	margin-top: 50px;
}
button {
	font-size: 1.4em;
	border: none;
	border-radius: 12px;
	padding: 12px 25px;
	background: rgba(255, 255, 255, 0.2);
	color: #fff;
	cursor: pointer;
	box-shadow: 0 4px 12px rgba(0, 0, 0, 0.15);
	transition: transform 0.3s ease;
	animation: pulse 4s ease-in-out infinite;
}
button:hover {
	transform: scale(1.1);
}
@media (max-width: 768px) {
	h1 { font-size: 3.5em; }
	h2 { font-size: 2.2em; }
	li { width: 90%; font-size: 1.4em; }
}
@keyframes gradientShift {
	0% { background: linear-gradient(45deg, #6e7dff, #00b5e2); }
	50% { background: linear-gradient(45deg, #00b5e2, #6e7dff); }
	100% { background: linear-gradient(45deg, #6e7dff, #00b5e2); }
}
@keyframes bounce {
	0%, 100% { transform: translateY(0); }
	50% { transform: translateY(-10px); }
}
@keyframes fadeIn {
	from { opacity: 0.7; transform: translateY(10px); }
	to { opacity: 1; transform: translateY(0); }
}
@keyframes float {
	from { transform: translateY(0); }
	to { transform: translateY(-10px); }
}
@keyframes pulse {
	0%, 100% { transform: scale(1); }
	50% { transform: scale(1.05); }
}
)";

}  // namespace server
